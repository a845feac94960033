// SHA-256 of a held file (read in 64 KiB chunks through its descriptor, never loaded whole) and of
// a buffer.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "windows/runner/platform/files/held_file.h"

namespace kivovpn::integrity {

// True when `expected` is 64 hexadecimal digits (either case) and equals the SHA-256 of the whole
// file, read from offset 0 to its end; a file of 0 bytes or above 536870912 bytes, or a failed
// read, refuses. The comparison takes the same time wherever the digests differ.
bool HashFileSha256(const platform::HeldFile& file, std::string_view expected);

// True and `hex` = the SHA-256 of the bytes as 64 lowercase hexadecimal digits.
bool Sha256HexOfBuffer(std::span<const uint8_t> bytes, std::string& hex);

}  // namespace kivovpn::integrity
