// Big-endian (network order) fields of packet headers, read and written in place. The caller has
// checked that the bytes are there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace kivovpn::platform {

inline uint16_t LoadBe16(std::span<const uint8_t> in, size_t offset) {
  return static_cast<uint16_t>(in[offset] << 8 | in[offset + 1]);
}

inline uint32_t LoadBe32(std::span<const uint8_t> in, size_t offset) {
  return static_cast<uint32_t>(in[offset]) << 24 | static_cast<uint32_t>(in[offset + 1]) << 16 |
         static_cast<uint32_t>(in[offset + 2]) << 8 | in[offset + 3];
}

inline void StoreBe16(std::span<uint8_t> out, size_t offset, uint16_t value) {
  out[offset] = static_cast<uint8_t>(value >> 8);
  out[offset + 1] = static_cast<uint8_t>(value);
}

inline void StoreBe32(std::span<uint8_t> out, size_t offset, uint32_t value) {
  StoreBe16(out, offset, static_cast<uint16_t>(value >> 16));
  StoreBe16(out, offset + 2, static_cast<uint16_t>(value));
}

}  // namespace kivovpn::platform
