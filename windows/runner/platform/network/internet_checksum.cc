#include "windows/runner/platform/network/internet_checksum.h"

#include <array>
#include <bit>
#include <cstring>

namespace kivovpn::platform {

uint64_t ChecksumAdd(uint64_t sum, std::span<const uint8_t> bytes) {
  // 32-bit halves of native 64-bit words added into 64-bit accumulators: no carry to chase in
  // the loop (a 64 KiB packet adds far less than 2^32 halves), and the compiler can vectorise it.
  // The sum of little-endian words is the byte-swapped sum of big-endian ones, fixed in the fold.
  const uint8_t* p = bytes.data();
  size_t n = bytes.size();
  uint64_t a = 0;
  uint64_t b = 0;
  for (; n >= 16; p += 16, n -= 16) {
    uint64_t w0 = 0;
    uint64_t w1 = 0;
    std::memcpy(&w0, p, 8);
    std::memcpy(&w1, p + 8, 8);
    a += (w0 & 0xffffffffu) + (w0 >> 32);
    b += (w1 & 0xffffffffu) + (w1 >> 32);
  }
  if (n >= 8) {
    uint64_t w = 0;
    std::memcpy(&w, p, 8);
    a += (w & 0xffffffffu) + (w >> 32);
    p += 8;
    n -= 8;
  }
  if (n >= 4) {
    uint32_t w = 0;
    std::memcpy(&w, p, 4);
    b += w;
    p += 4;
    n -= 4;
  }
  if (n >= 2) {
    uint16_t w = 0;
    std::memcpy(&w, p, 2);
    a += w;
    p += 2;
    n -= 2;
  }
  // A last odd byte is the high byte of a word padded with zero.
  if (n == 1) b += std::endian::native == std::endian::little ? p[0] : uint32_t{p[0]} << 8;
  // Fold the three 64-bit terms without losing a carry.
  uint64_t total = (sum & 0xffffffffu) + (sum >> 32);
  total += (a & 0xffffffffu) + (a >> 32) + (b & 0xffffffffu) + (b >> 32);
  return total;
}

uint16_t ChecksumFold(uint64_t sum) {
  sum = (sum & 0xffffffffu) + (sum >> 32);
  sum = (sum & 0xffffffffu) + (sum >> 32);
  sum = (sum & 0xffffu) + (sum >> 16);
  sum = (sum & 0xffffu) + (sum >> 16);
  sum = (sum & 0xffffu) + (sum >> 16);
  const auto folded = static_cast<uint16_t>(sum);
  if constexpr (std::endian::native == std::endian::little) {
    return static_cast<uint16_t>(folded << 8 | folded >> 8);
  } else {
    return folded;
  }
}

uint64_t PseudoHeaderSum(std::span<const uint8_t> ip_header, uint8_t protocol, uint32_t length) {
  // Summed as bytes in network order, like the rest, so the machine's order does not matter.
  if ((ip_header[0] >> 4) == 4) {
    const std::array<uint8_t, 4> tail = {0, protocol, static_cast<uint8_t>(length >> 8),
                                         static_cast<uint8_t>(length)};
    return ChecksumAdd(ChecksumAdd(0, ip_header.subspan(12, 8)), tail);
  }
  const std::array<uint8_t, 8> tail = {static_cast<uint8_t>(length >> 24),
                                       static_cast<uint8_t>(length >> 16),
                                       static_cast<uint8_t>(length >> 8),
                                       static_cast<uint8_t>(length),
                                       0,
                                       0,
                                       0,
                                       protocol};
  return ChecksumAdd(ChecksumAdd(0, ip_header.subspan(8, 32)), tail);
}

bool TransportChecksumValid(std::span<const uint8_t> packet, size_t checksum_start,
                            uint8_t protocol) {
  const std::span<const uint8_t> transport = packet.subspan(checksum_start);
  const uint64_t sum = PseudoHeaderSum(packet, protocol, static_cast<uint32_t>(transport.size()));
  return ChecksumFold(ChecksumAdd(sum, transport)) == 0xffff;
}

}  // namespace kivovpn::platform
