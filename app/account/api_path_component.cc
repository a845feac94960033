/*
 * Encodes byte by byte, so a multi-byte UTF-8 character becomes several escapes.
 */
#include "app/account/api_path_component.h"

namespace kivovpn::app {
namespace {

bool IsKeptAsIs(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '~';
}

}  // namespace

std::string EncodePathComponent(std::string_view component) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(component.size());
  for (const char c : component) {
    // Without the cast, a byte above 127 could be negative and index outside kHex.
    const auto byte = static_cast<unsigned char>(c);
    if (IsKeptAsIs(byte)) {
      encoded.push_back(c);
    } else {
      encoded.push_back('%');
      // High half first: "/" is 0x2F and gives "%2F".
      encoded.push_back(kHex[byte >> 4]);
      encoded.push_back(kHex[byte & 0x0F]);
    }
  }
  return encoded;
}

}  // namespace kivovpn::app
