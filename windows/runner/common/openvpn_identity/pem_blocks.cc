/*
 * Splits PEM text into blocks, refusing whatever is not a header, base64 lines and a footer.
 * ParsePemBlocks works on a copy with LF line ends, moves through it with a cursor that NextLine
 * advances, and rebuilds each block from the lines it accepted. The base64 is checked for its
 * shape only and is not decoded.
 */
#include "windows/runner/common/openvpn_identity/pem_blocks.h"

#include <algorithm>
#include <string>

namespace kivovpn::openvpn {
namespace {

using platform::SecretBytes;

constexpr size_t kMaxBodyLineLength = 64;

bool IsBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/' || c == '=';
}

// The line starting at `at` (without its LF); `at` moves past the LF. `at` == npos past the end.
std::string_view NextLine(std::string_view text, size_t& at) {
  // A text ending in LF leaves `at` equal to text.size(), from where one more call would give an
  // empty line; without a final LF, `at` becomes npos.
  const size_t end = text.find('\n', at);
  const std::string_view line =
      text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
  at = end == std::string_view::npos ? std::string_view::npos : end + 1;
  return line;
}

void AppendLine(SecretBytes& block, std::string_view line) {
  block.append({reinterpret_cast<const uint8_t*>(line.data()), line.size()});
  block.push_back('\n');
}

// The '=' padding only at the very end of the joined body, two at most, and a length that is a
// non-zero multiple of 4.
bool IsWholeBase64(size_t length, size_t padding, bool padding_inside) {
  // Two body lines of 64 and 20 characters give 84, which passes even with "==" at the end; 85
  // characters or three '=' do not.
  return length > 0 && length % 4 == 0 && padding <= 2 && !padding_inside;
}

}  // namespace

bool NormalizePemLineEnds(std::span<const uint8_t> text, size_t max_size,
                          SecretBytes& normalized) {
  normalized.clear();
  if (text.empty() || text.size() > max_size) return false;
  normalized.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == 0) break;
    if (text[i] == '\r') {
      if (i + 1 == text.size() || text[i + 1] != '\n') break;
      continue;  // the LF that follows is kept
    }
    normalized.push_back(text[i]);
    // Success is reached only here, with the last byte accepted, so each `break` above leads to
    // the refusal below.
    if (i + 1 == text.size()) return true;
  }
  normalized.clear();
  return false;
}

bool ParsePemBlocks(std::span<const uint8_t> text, std::string_view label, size_t max_size,
                    PemBlockCount count, std::vector<SecretBytes>& blocks) {
  blocks.clear();
  SecretBytes normalized;
  if (!NormalizePemLineEnds(text, max_size, normalized)) return false;
  const std::string header = "-----BEGIN " + std::string(label) + "-----";
  const std::string footer = "-----END " + std::string(label) + "-----";
  const std::string_view all(reinterpret_cast<const char*>(normalized.data()), normalized.size());

  size_t at = 0;
  bool failed = false;
  while (at != std::string_view::npos && !failed) {
    const std::string_view first = NextLine(all, at);
    // Only a leading empty line gets here, since those after a footer are skipped below. No block
    // exists yet, so the text is refused.
    if (first.empty()) break;
    if (first != header || (count == PemBlockCount::kOne && !blocks.empty())) {
      failed = true;
      break;
    }
    SecretBytes block;
    AppendLine(block, header);
    size_t body_length = 0;
    size_t padding = 0;
    bool padding_inside = false;
    bool closed = false;
    while (at != std::string_view::npos) {
      const std::string_view line = NextLine(all, at);
      // Tested before the base64 check, which the '-' characters of the footer would fail.
      if (line == footer) {
        closed = true;
        break;
      }
      if (line.empty() || line.size() > kMaxBodyLineLength ||
          !std::all_of(line.begin(), line.end(), IsBase64Char)) {
        break;
      }
      for (const char c : line) {
        if (c == '=') {
          ++padding;
        } else if (padding > 0) {
          // The padding count runs across lines, so "QQ==" followed by a line "QUI=" is refused
          // although each line is valid alone.
          padding_inside = true;
        }
      }
      body_length += line.size();
      AppendLine(block, line);
    }
    // `closed` is still false when the text ended inside the block or a body line was refused.
    if (!closed || !IsWholeBase64(body_length, padding, padding_inside)) {
      failed = true;
      break;
    }
    AppendLine(block, footer);
    blocks.push_back(std::move(block));
    // Empty lines after a footer are skipped; whatever follows them starts the next round.
    while (at != std::string_view::npos && at < all.size() && all[at] == '\n') ++at;
    if (at == all.size()) at = std::string_view::npos;
  }
  if (failed || blocks.empty() || (count == PemBlockCount::kOne && blocks.size() != 1)) {
    blocks.clear();
    return false;
  }
  return true;
}

}  // namespace kivovpn::openvpn
