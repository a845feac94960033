// Packets the kernel hands a tunnel device with offloads, made ready for the tunnel: a large TCP
// or UDP packet cut into segments with their lengths, sequence numbers and checksums, and the
// checksum the kernel left to us filled in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "windows/runner/platform/network/virtio_net_header.h"

namespace kivovpn::platform {

// Completes the checksum of a single packet (segmentation type none) the header says was left
// partial. False when the header points outside the packet or asks for segmentation.
bool CompletePacketChecksum(const VirtioNetHeader& header, std::span<uint8_t> packet);

// Cuts one large packet into IP packets of at most gso_size payload bytes each.
class PacketSegmenter {
 public:
  // Takes `packet` (read, not copied: it must stay until the last segment is out). False, with
  // nothing taken, unless it is an IPv4 or IPv6 TCP or UDP packet whose lengths, header and
  // segmentation type all agree; the kernel's header length hint is not trusted.
  bool Start(const VirtioNetHeader& header, std::span<const uint8_t> packet);
  void Clear() { remaining_ = 0; }

  size_t remaining() const { return remaining_; }
  // Bytes of the next segment, the largest of those left (0 when none is).
  size_t NextSize() const;
  // Writes the next segment to the front of `out` and returns its size; 0 (nothing written)
  // when none is left or it does not fit.
  size_t Next(std::span<uint8_t> out);

 private:
  std::span<const uint8_t> packet_;
  size_t ip_header_size_ = 0;
  size_t header_size_ = 0;  // IP and transport headers
  size_t offset_ = 0;       // the next segment's payload
  size_t remaining_ = 0;
  uint32_t index_ = 0;
  uint16_t gso_size_ = 0;
  uint16_t first_id_ = 0;
  uint32_t first_sequence_ = 0;
  bool ipv4_ = false;
  bool tcp_ = false;
};

}  // namespace kivovpn::platform
