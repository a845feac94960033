// Hex text to bytes and back for tests of binary formats; spaces in the text are ignored.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "windows/runner/platform/core/lower_hex.h"

namespace kivovpn::testing {

// Joins digits in pairs, high half first, with -1 in high meaning that no digit is waiting. Any
// character that is not a hex digit is skipped, even inside a pair, so "4 f" gives the single byte
// 0x4f.
inline std::vector<uint8_t> FromHex(std::string_view hex) {
  std::vector<uint8_t> bytes;
  int high = -1;
  for (char c : hex) {
    int nibble;
    if (c >= '0' && c <= '9') {
      nibble = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      nibble = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      nibble = c - 'A' + 10;
    } else {
      continue;
    }
    if (high < 0) {
      high = nibble;
    } else {
      bytes.push_back(static_cast<uint8_t>(high << 4 | nibble));
      high = -1;
    }
  }
  return bytes;
}

// Puts a space before each byte but the first, so 0x0a and 0xff give "0a ff", which FromHex reads
// back unchanged.
inline std::string ToHex(std::span<const uint8_t> bytes) {
  std::string text;
  for (const uint8_t b : bytes) {
    if (!text.empty()) text.push_back(' ');
    platform::AppendLowerHex(text, std::span<const uint8_t>(&b, 1));
  }
  return text;
}

}  // namespace kivovpn::testing
