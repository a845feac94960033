// 16- and 32-bit words in little-endian byte order, the order of the platform's own records
// (service status, service table values) and of the formats it reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kivovpn::platform {

inline void AppendLe16(std::vector<uint8_t>& out, uint16_t value) {
  out.push_back(static_cast<uint8_t>(value));
  out.push_back(static_cast<uint8_t>(value >> 8));
}

inline void AppendLe32(std::vector<uint8_t>& out, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

// The 16-bit word at `offset`; the caller has checked that two bytes are there.
inline uint16_t LoadLe16(std::span<const uint8_t> in, size_t offset) {
  return static_cast<uint16_t>(in[offset] | in[offset + 1] << 8);
}

// The word at `offset`; the caller has checked that four bytes are there.
inline uint32_t LoadLe32(std::span<const uint8_t> in, size_t offset) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = value << 8 | in[offset + static_cast<size_t>(i)];
  return value;
}

}  // namespace kivovpn::platform
