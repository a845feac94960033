/*
 * Reads an HTTP request head that arrives in pieces of any size. Feed appends what fits under the
 * cap, and ReadLines goes on from the last byte scanned, handing the first line to ReadRequestLine
 * and the later ones to ReadHeaderLine. Those two keep offsets only; the empty line that ends the
 * head turns them into the views of the request. Any failure is final and empties the buffer.
 */
#include "app/account/loopback_request.h"

#include <algorithm>

#include "windows/runner/platform/core/ascii_case.h"

namespace kivovpn::app {
namespace {

constexpr std::string_view kSeparators = "\"(),/:;<=>?@[\\]{}";

bool IsTokenCharacter(char c) {
  return c > 0x20 && c < 0x7f && kSeparators.find(c) == std::string_view::npos;
}

bool IsToken(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), IsTokenCharacter);
}

// Visible ASCII, the bytes of other encodings, space and tab; no other control character.
bool IsFieldValueCharacter(char c) {
  // Where char is signed, bytes from 0x80 up would compare as negative and be refused without this
  // cast.
  const auto byte = static_cast<unsigned char>(c);
  return byte == '\t' || (byte >= 0x20 && byte != 0x7f);
}

// A text of blanks only ends as an empty view that still points into the line, so the offset taken
// from it stays valid.
std::string_view TrimSpaceAndTab(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

// When a name other than Host was sent more than once, the first one is returned.
std::optional<std::string_view> LoopbackRequest::Header(std::string_view name) const {
  for (const auto& [header, value] : headers) {
    if (platform::EqualsIgnoringCase(header, name)) return value;
  }
  return std::nullopt;
}

LoopbackRequestReader::LoopbackRequestReader() { head_.reserve(kMaxLoopbackRequestHead); }

size_t LoopbackRequestReader::Room() const {
  return state_ == LoopbackReadState::kNeedMore ? kMaxLoopbackRequestHead - head_.size() : 0;
}

// The spans go with the bytes they index. ReadLines must return right after this call, since its
// line points into the buffer just emptied.
LoopbackReadState LoopbackRequestReader::Fail(LoopbackReadState state) {
  state_ = state;
  head_.clear();
  header_spans_.clear();
  return state_;
}

LoopbackReadState LoopbackRequestReader::Feed(std::span<const uint8_t> bytes) {
  if (state_ != LoopbackReadState::kNeedMore) {
    if (state_ == LoopbackReadState::kComplete) trailing_bytes_ += bytes.size();
    return state_;
  }
  // With 16000 bytes held and 1000 arriving, 384 are taken; if the head ends within them, the
  // other 616 are added to the trailing count.
  const size_t taken = std::min(bytes.size(), kMaxLoopbackRequestHead - head_.size());
  head_.append(bytes.first(taken));
  ReadLines();
  if (state_ == LoopbackReadState::kComplete) {
    trailing_bytes_ += bytes.size() - taken;
    return state_;
  }
  // Checked after the lines are read, so a head whose last byte is exactly the 16384th is still
  // complete.
  if (state_ == LoopbackReadState::kNeedMore && head_.size() == kMaxLoopbackRequestHead) {
    return Fail(LoopbackReadState::kTooLarge);
  }
  return state_;
}

void LoopbackRequestReader::ReadLines() {
  // Taken anew on each call because the append may have moved the buffer. A line split between two
  // feeds is whole here, as line_start_ can lie before scanned_.
  const auto* text = reinterpret_cast<const char*>(head_.data());
  for (size_t i = scanned_; i < head_.size(); ++i) {
    const char c = text[i];
    if (c == '\0') {
      Fail(LoopbackReadState::kMalformed);
      return;
    }
    if (c != '\n') continue;
    // The line without its CRLF; a CR anywhere else in it is as bad as a bare LF.
    if (i == line_start_ || text[i - 1] != '\r') {
      Fail(LoopbackReadState::kMalformed);
      return;
    }
    const std::string_view line(text + line_start_, i - 1 - line_start_);
    if (line.find('\r') != std::string_view::npos) {
      Fail(LoopbackReadState::kMalformed);
      return;
    }
    if (!have_request_line_) {
      // The request line starts at 0, so i + 1 is its length with the CRLF; 4096 is still allowed.
      if (i + 1 > kMaxLoopbackRequestLine) {
        Fail(LoopbackReadState::kTooLarge);
        return;
      }
      if (!ReadRequestLine(line)) {
        Fail(LoopbackReadState::kMalformed);
        return;
      }
      have_request_line_ = true;
    } else if (line.empty()) {
      // If 100 bytes are held and the last LF is at index 79, 20 bytes are trailing and the head
      // is cut to 80. The count must come before the resize, and the views after it.
      trailing_bytes_ = head_.size() - (i + 1);
      head_.resize(i + 1);
      state_ = LoopbackReadState::kComplete;
      const std::string_view all(reinterpret_cast<const char*>(head_.data()), head_.size());
      const auto view = [&](Span span) { return all.substr(span.start, span.size); };
      request_.method = view(method_);
      request_.target = view(target_);
      request_.version = view(version_);
      for (const auto& [name, value] : header_spans_) {
        request_.headers.emplace_back(view(name), view(value));
      }
      return;
    } else if (!ReadHeaderLine(line)) {
      Fail(LoopbackReadState::kMalformed);
      return;
    }
    line_start_ = i + 1;
  }
  scanned_ = head_.size();
  // A request line this long can no longer end within its cap.
  if (!have_request_line_ && head_.size() >= kMaxLoopbackRequestLine) {
    Fail(LoopbackReadState::kTooLarge);
  }
}

bool LoopbackRequestReader::ReadRequestLine(std::string_view line) {
  // Exactly two spaces can pass: a third ends up in the version, which then matches neither name,
  // and two in a row leave the target empty.
  const size_t first = line.find(' ');
  if (first == std::string_view::npos) return false;
  const size_t second = line.find(' ', first + 1);
  if (second == std::string_view::npos) return false;
  const std::string_view method = line.substr(0, first);
  const std::string_view target = line.substr(first + 1, second - first - 1);
  const std::string_view version = line.substr(second + 1);
  if (!IsToken(method) || target.empty() || (version != "HTTP/1.1" && version != "HTTP/1.0")) {
    return false;
  }
  for (const char c : target) {
    if (c <= 0x20 || c >= 0x7f) return false;
  }
  const auto offset = [&](std::string_view part) {
    // The place in the line plus line_start_ is the place in head_. After a 16-byte request line,
    // "Host: a" gives the name {16, 4} and the value {22, 1}.
    return Span{line_start_ + static_cast<size_t>(part.data() - line.data()), part.size()};
  };
  method_ = offset(method);
  target_ = offset(target);
  version_ = offset(version);
  return true;
}

// The line must not be empty, since front() is read at once; ReadLines takes the empty line as the
// end of the head.
bool LoopbackRequestReader::ReadHeaderLine(std::string_view line) {
  // A line that starts with white space continues the one before: folding is refused.
  if (line.front() == ' ' || line.front() == '\t') return false;
  // The first colon divides, so "Host: a:80" has the value "a:80". A space before the colon makes
  // the name no token, and the line is refused.
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view name = line.substr(0, colon);
  const std::string_view raw_value = line.substr(colon + 1);
  if (!IsToken(name) || !std::all_of(raw_value.begin(), raw_value.end(), IsFieldValueCharacter)) {
    return false;
  }
  const std::string_view value = TrimSpaceAndTab(raw_value);
  if (platform::EqualsIgnoringCase(name, "host")) {
    // The new name is stored only after this loop, so it cannot match itself.
    for (const auto& [seen, unused] : header_spans_) {
      const std::string_view seen_name(reinterpret_cast<const char*>(head_.data()) + seen.start,
                                       seen.size);
      if (platform::EqualsIgnoringCase(seen_name, "host")) return false;
    }
  }
  const auto offset = [&](std::string_view part) {
    return Span{line_start_ + static_cast<size_t>(part.data() - line.data()), part.size()};
  };
  header_spans_.emplace_back(offset(name), offset(value));
  return true;
}

}  // namespace kivovpn::app
