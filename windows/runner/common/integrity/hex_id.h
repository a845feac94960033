// Random hexadecimal identifiers and the shape checks of hexadecimal texts (digests, lease and
// operation ids).
#pragma once

#include <string>
#include <string_view>

namespace kivovpn::integrity {

// 16 bytes of the system's secure generator as 32 lowercase hexadecimal digits (high nibble
// first); empty when the generator fails.
std::string NewRandomHexId();

// Exactly 64 characters, each 0-9, a-f or A-F.
bool IsHex64(std::string_view text);

// Exactly 32 characters, each 0-9 or a-f.
bool IsLowerHex32(std::string_view text);

}  // namespace kivovpn::integrity
