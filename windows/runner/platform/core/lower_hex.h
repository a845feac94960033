// Bytes as lower-case hexadecimal digits, high nibble first: the one writer of the random names,
// digests and keys the programs spell out.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace kivovpn::platform {

inline constexpr char kLowerHexDigits[] = "0123456789abcdef";

// Appends two digits per byte to any container of byte-sized characters (a string, a secret
// buffer).
template <typename Text>
void AppendLowerHex(Text& out, std::span<const uint8_t> bytes) {
  for (const uint8_t byte : bytes) {
    out.push_back(static_cast<typename Text::value_type>(kLowerHexDigits[byte >> 4]));
    out.push_back(static_cast<typename Text::value_type>(kLowerHexDigits[byte & 0x0F]));
  }
}

inline std::string LowerHex(std::span<const uint8_t> bytes) {
  std::string text;
  text.reserve(2 * bytes.size());
  AppendLowerHex(text, bytes);
  return text;
}

}  // namespace kivovpn::platform
