#include "windows/runner/common/integrity/utf8_to_wide.h"

#include <cstdint>

namespace kivovpn::integrity {
namespace {

bool IsContinuation(uint8_t byte) { return (byte & 0xC0) == 0x80; }

}  // namespace

// Well-formed UTF-8 as the Unicode standard defines it (its table of well-formed byte sequences):
// the second byte's range excludes overlong forms, surrogates and values above U+10FFFF.
bool IsWellFormedUtf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const uint8_t lead = static_cast<uint8_t>(text[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    size_t length = 0;
    uint8_t low = 0x80;
    uint8_t high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;  // a continuation byte without a lead, C0/C1 or F5..FF
    }
    if (text.size() - i < length) return false;
    const uint8_t second = static_cast<uint8_t>(text[i + 1]);
    if (second < low || second > high) return false;
    for (size_t k = 2; k < length; ++k) {
      if (!IsContinuation(static_cast<uint8_t>(text[i + k]))) return false;
    }
    i += length;
  }
  return true;
}

std::string Utf8ToWide(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > kMaxUtf8ToWideBytes) return {};
  if (bytes.find('\0') != std::string_view::npos) return {};
  if (!IsWellFormedUtf8(bytes)) return {};
  return std::string(bytes);
}

}  // namespace kivovpn::integrity
