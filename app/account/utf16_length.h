// Lengths of well-formed UTF-8 text as the service and the desktop client count them: in UTF-16
// code units, so a character beyond the basic plane counts twice. Qt-free.
#pragma once

#include <cstddef>
#include <string_view>

namespace kivovpn::app {

inline size_t Utf16Length(std::string_view text) {
  size_t units = 0;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte & 0xC0) == 0x80) continue;  // a continuation byte
    units += byte >= 0xF0 ? 2 : 1;        // a four-byte sequence: a surrogate pair
  }
  return units;
}

}  // namespace kivovpn::app
