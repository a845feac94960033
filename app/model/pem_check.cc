/*
 * Decides whether a text is a clean run of PEM blocks with one given label; it checks the form and
 * does not look at what the base64 holds. IsStrictPemSequence turns CRLF into LF, splits the copy
 * into lines and walks them block by block. Body lines are checked singly, then joined and checked
 * as one base64 text. The lines are views into the normalized copy, which must stay unchanged
 * while they are used.
 */
#include "app/model/pem_check.h"

#include <string>
#include <vector>

#include "windows/runner/platform/core/secret_bytes.h"

namespace kivovpn::app {
namespace {

// The checked text may be key material (the tls-crypt-v2 client key): the copies the check makes
// give their memory back zeroed.
using WipedText = std::basic_string<char, std::char_traits<char>, platform::WipingAllocator<char>>;

constexpr size_t kMaxBodyLine = 129;

bool IsBase64Character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// [A-Za-z0-9+/]*={0,2}, 1 to 129 characters.
bool IsBodyLine(std::string_view line) {
  if (line.empty() || line.size() > kMaxBodyLine) return false;
  size_t end = line.size();
  // Strips at most two "="; a third stays and fails the alphabet test. Padding on a line in
  // mid-body passes here but fails once the lines are joined.
  for (int padding = 0; padding < 2 && end > 0 && line[end - 1] == '='; ++padding) --end;
  for (size_t i = 0; i < end; ++i) {
    if (!IsBase64Character(line[i])) return false;
  }
  return true;
}

// Standard padded base64 that decodes to at least one byte: whole quads, padding only at the end.
bool DecodesAsPaddedBase64(std::string_view body) {
  if (body.empty() || body.size() % 4 != 0) return false;
  // The body has at least four characters here, so the index below cannot wrap. "QQ==" has padding
  // 2 and gives 4 / 4 * 3 - 2 = 1 byte.
  size_t padding = 0;
  while (padding < 2 && body[body.size() - 1 - padding] == '=') ++padding;
  for (size_t i = 0; i < body.size() - padding; ++i) {
    if (!IsBase64Character(body[i])) return false;
  }
  return body.size() / 4 * 3 - padding >= 1;
}

// A text ending in a line feed yields an empty last line, which the caller skips after an END
// line.
std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (true) {
    const size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

}  // namespace

bool IsStrictPemSequence(std::string_view text, PemBlockCount count, std::string_view label,
                         size_t max_bytes) {
  if (text.empty() || text.size() > max_bytes || text.find('\0') != std::string_view::npos) {
    return false;
  }
  WipedText normalized;
  // The copy is never longer than the text, so it does not reallocate while it grows.
  normalized.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r') {
      normalized.push_back(text[i]);
    } else if (i + 1 < text.size() && text[i + 1] == '\n') {
      continue;  // the LF that follows is kept
    } else {
      return false;
    }
  }
  const std::string begin = "-----BEGIN " + std::string(label) + "-----";
  const std::string end = "-----END " + std::string(label) + "-----";
  const std::vector<std::string_view> lines = SplitLines(normalized);

  size_t blocks = 0;
  size_t at = 0;
  while (at < lines.size()) {
    // Blank lines are skipped only after a block, so one before the first BEGIN line is refused
    // here.
    if (lines[at] != begin) return false;
    ++at;
    WipedText body;
    bool ended = false;
    for (; at < lines.size(); ++at) {
      if (lines[at] == end) {
        ended = true;
        ++at;
        break;
      }
      if (!IsBodyLine(lines[at])) return false;
      body += lines[at];
    }
    if (!ended || body.empty() || !DecodesAsPaddedBase64(body)) return false;
    ++blocks;
    while (at < lines.size() && lines[at].empty()) ++at;
    // Whatever follows the blank lines is a second block or stray text. With kOneOrMore the loop
    // goes on, and the next line must be a BEGIN line.
    if (count == PemBlockCount::kExactlyOne && at < lines.size()) return false;
  }
  return blocks >= 1;
}

}  // namespace kivovpn::app
