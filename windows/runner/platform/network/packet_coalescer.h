// Packets from the tunnel joined for a tunnel device with offloads, as the kernel's own receive
// offload would join them: consecutive TCP segments of one flow, and (where the device takes
// them) UDP datagrams of one flow and one size, written as one large packet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "windows/runner/platform/network/virtio_net_header.h"

namespace kivovpn::platform {

enum class UdpCoalescing : uint8_t { kOff, kOn };

// At most this many packets in one run: the kernel's limit on the segments of a UDP packet.
inline constexpr size_t kMaxCoalescedPackets = 64;
// The headers of a run: IPv6 (IPv4 joins only without options) and the longest TCP header.
inline constexpr size_t kMaxCoalescedHeaderSize = 40 + 60;

struct CoalescedRun {
  // Packets from the front of the list in the run: at least one unless the list is empty.
  size_t count = 0;
  // Goes before the run.
  VirtioNetHeader header;
  // 0 when the run is one packet, which goes whole after the header. Otherwise the run's headers
  // (the first packet's, with the lengths and partial checksum of the whole) are the first
  // `header_size` bytes of the caller's `headers`, and each packet adds its bytes from
  // `header_size` on.
  size_t header_size = 0;
};

// The run at the front of `packets`. A packet joins only when its lengths, header checksum and
// transport checksum are right, so that nothing the kernel would drop is passed on as verified.
CoalescedRun CoalesceRun(std::span<const std::span<const uint8_t>> packets, UdpCoalescing udp,
                         std::span<uint8_t, kMaxCoalescedHeaderSize> headers);

}  // namespace kivovpn::platform
