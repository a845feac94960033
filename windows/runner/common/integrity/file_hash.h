// SHA-256 of a held file (read in 64 KiB chunks through its descriptor, never loaded whole) and of
// a buffer.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "windows/runner/platform/files/held_file.h"

namespace kivovpn::integrity {

// SHA-256 computed over bytes given in pieces, for callers that read the bytes for another purpose
// too and hash them on the way.
class Sha256Digest {
 public:
  Sha256Digest();
  ~Sha256Digest();
  Sha256Digest(const Sha256Digest&) = delete;
  Sha256Digest& operator=(const Sha256Digest&) = delete;

  // False once any step has failed; the digest then matches nothing.
  bool Update(std::span<const uint8_t> bytes);
  // Ends the digest: true when `expected` is 64 hexadecimal digits (either case) equal to it,
  // compared in the same time wherever they differ.
  bool Matches(std::string_view expected);

 private:
  struct Context;
  std::unique_ptr<Context> context_;
  bool ok_ = false;
};

// True when `expected` is 64 hexadecimal digits (either case) and equals the SHA-256 of the whole
// file, read from offset 0 to its end; a file of 0 bytes or above 536870912 bytes, or a failed
// read, refuses. The comparison takes the same time wherever the digests differ.
bool HashFileSha256(const platform::HeldFile& file, std::string_view expected);

// True and `hex` = the SHA-256 of the bytes as 64 lowercase hexadecimal digits.
bool Sha256HexOfBuffer(std::span<const uint8_t> bytes, std::string& hex);

}  // namespace kivovpn::integrity
