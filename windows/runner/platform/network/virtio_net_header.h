// The header before every packet on a tunnel device with offloads: whether a checksum was left to
// fill in, and how a large packet is to be cut into segments (or was built from them).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace kivovpn::platform {

// The 10-byte header without the buffer count that only merged receive buffers use.
inline constexpr size_t kVirtioNetHeaderSize = 10;

// Flags.
inline constexpr uint8_t kVirtioNeedsChecksum = 1;  // checksum_start/offset name a partial sum
inline constexpr uint8_t kVirtioDataValid = 2;      // the checksums were verified

enum class VirtioGso : uint8_t { kNone = 0, kTcpV4 = 1, kTcpV6 = 4, kUdpL4 = 5 };

struct VirtioNetHeader {
  uint8_t flags = 0;
  VirtioGso gso_type = VirtioGso::kNone;
  // Bytes of IP and transport headers (a hint only, in what the kernel reads to us).
  uint16_t header_length = 0;
  // Payload bytes of each segment but the last.
  uint16_t gso_size = 0;
  uint16_t checksum_start = 0;
  uint16_t checksum_offset = 0;
  bool operator==(const VirtioNetHeader&) const = default;
};

// The header at the front of `bytes`; empty when the bytes are short, a flag is unknown or the
// segmentation type is one we did not ask for (ECN-marked TCP among them).
std::optional<VirtioNetHeader> ParseVirtioNetHeader(std::span<const uint8_t> bytes);

// The header in the device's order (little-endian) into the first kVirtioNetHeaderSize bytes of
// `out` (the caller has checked they are there).
void WriteVirtioNetHeader(const VirtioNetHeader& header, std::span<uint8_t> out);

}  // namespace kivovpn::platform
