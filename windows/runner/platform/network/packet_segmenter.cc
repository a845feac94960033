/*
 * Turns a packet read with a virtio header into packets that can travel on their own. One without
 * segmentation has its checksum finished in place by CompletePacketChecksum; a large one goes
 * through PacketSegmenter, where Start checks the headers and records the starting values and Next
 * builds one segment per call from the original headers and the next slice of payload. Start sets
 * the remaining count to zero first and to its real value last, so a refused packet leaves nothing
 * to send. The source bytes must not change between calls, because every segment copies its
 * headers from them again.
 */
#include "windows/runner/platform/network/packet_segmenter.h"

#include <algorithm>
#include <cstring>

#include "windows/runner/platform/network/internet_checksum.h"
#include "windows/runner/platform/network/ip_packet_layout.h"
#include "windows/runner/platform/network/network_byte_order.h"

namespace kivovpn::platform {
namespace {

uint16_t Complement(uint16_t value) { return static_cast<uint16_t>(~value); }

}  // namespace

bool CompletePacketChecksum(const VirtioNetHeader& header, std::span<uint8_t> packet) {
  if (header.gso_type != VirtioGso::kNone) return false;
  if ((header.flags & kVirtioNeedsChecksum) == 0) return true;
  const size_t start = header.checksum_start;
  const size_t field = start + header.checksum_offset;
  if (start >= packet.size() || field + 2 > packet.size()) return false;
  // The field holds the pseudo-header sum already; a zero result is sent as its other form,
  // since zero means "no checksum" to UDP.
  const uint16_t checksum = Complement(ChecksumFold(ChecksumAdd(0, packet.subspan(start))));
  StoreBe16(packet, field, checksum == 0 ? 0xffff : checksum);
  return true;
}

bool PacketSegmenter::Start(const VirtioNetHeader& header, std::span<const uint8_t> packet) {
  remaining_ = 0;
  if (header.gso_size == 0 || packet.empty()) return false;
  uint8_t protocol = 0;
  if ((packet[0] >> 4) == 4) {
    if (header.gso_type != VirtioGso::kTcpV4 && header.gso_type != VirtioGso::kUdpL4) return false;
    if (packet.size() < kIpv4MinHeaderSize) return false;
    // The low nibble counts 32-bit words, so 0x45 gives 5 * 4 = 20 bytes. In the check that
    // follows, 0x3fff covers the more-fragments bit and the fragment offset but not the
    // don't-fragment bit, which may be set.
    ip_header_size_ = (packet[0] & 0x0f) * 4u;
    // No fragment can be cut again; the total length must be the packet read.
    if (ip_header_size_ < kIpv4MinHeaderSize || LoadBe16(packet, 2) != packet.size() ||
        (LoadBe16(packet, 6) & 0x3fff) != 0) {
      return false;
    }
    protocol = packet[9];
    ipv4_ = true;
  } else if ((packet[0] >> 4) == 6) {
    if (header.gso_type != VirtioGso::kTcpV6 && header.gso_type != VirtioGso::kUdpL4) return false;
    // Extension headers are not followed: the transport header must come right after.
    if (packet.size() < kIpv6HeaderSize || LoadBe16(packet, 4) != packet.size() - kIpv6HeaderSize) {
      return false;
    }
    ip_header_size_ = kIpv6HeaderSize;
    protocol = packet[6];
    ipv4_ = false;
  } else {
    return false;
  }
  tcp_ = header.gso_type != VirtioGso::kUdpL4;
  if (protocol != (tcp_ ? kIpProtocolTcp : kIpProtocolUdp)) return false;
  // A partial checksum must sit in the field that Next rewrites. Without the flag the packet is
  // accepted too, since Next computes each checksum from scratch.
  if ((header.flags & kVirtioNeedsChecksum) != 0 &&
      (header.checksum_start != ip_header_size_ ||
       header.checksum_offset != (tcp_ ? kTcpChecksumOffset : kUdpChecksumOffset))) {
    return false;
  }
  size_t transport_size = kUdpHeaderSize;
  if (tcp_) {
    if (packet.size() < ip_header_size_ + kTcpMinHeaderSize) return false;
    // The high nibble counts 32-bit words: 0x80 gives 8 * 4 = 32 bytes, options included.
    transport_size = (packet[ip_header_size_ + 12] >> 4) * 4u;
    if (transport_size < kTcpMinHeaderSize) return false;
  }
  header_size_ = ip_header_size_ + transport_size;
  // Refuses a packet with no payload, and a UDP packet shorter than its headers, which has had no
  // length check of its own until here. Below this line there is at least one segment to cut.
  if (packet.size() <= header_size_) return false;
  packet_ = packet;
  gso_size_ = header.gso_size;
  offset_ = header_size_;
  index_ = 0;
  first_id_ = ipv4_ ? LoadBe16(packet, 4) : 0;
  first_sequence_ = tcp_ ? LoadBe32(packet, ip_header_size_ + 4) : 0;
  // Rounds up: 3000 payload bytes at 1400 each give (3000 + 1399) / 1400 = 3 segments, of 1400,
  // 1400 and 200 bytes.
  remaining_ = (packet.size() - header_size_ + gso_size_ - 1) / gso_size_;
  return true;
}

size_t PacketSegmenter::NextSize() const {
  if (remaining_ == 0) return 0;
  return header_size_ + std::min<size_t>(gso_size_, packet_.size() - offset_);
}

size_t PacketSegmenter::Next(std::span<uint8_t> out) {
  const size_t size = NextSize();
  // Too small a buffer leaves the state as it was, so the same segment can be asked for again with
  // more room.
  if (size == 0 || out.size() < size) return 0;
  const size_t chunk = size - header_size_;
  std::memcpy(out.data(), packet_.data(), header_size_);
  std::memcpy(out.data() + header_size_, packet_.data() + offset_, chunk);
  const std::span<uint8_t> segment = out.first(size);
  if (ipv4_) {
    // Length and identification go in before the header checksum, which covers both, and the
    // checksum field is zeroed because it is part of its own sum. The identification wraps: 65535
    // is followed by 0.
    StoreBe16(segment, 2, static_cast<uint16_t>(size));
    StoreBe16(segment, 4, static_cast<uint16_t>(first_id_ + index_));
    StoreBe16(segment, 10, 0);
    StoreBe16(segment, 10,
              Complement(ChecksumFold(ChecksumAdd(0, segment.first(ip_header_size_)))));
  } else {
    StoreBe16(segment, 4, static_cast<uint16_t>(size - kIpv6HeaderSize));
  }
  const std::span<uint8_t> transport = segment.subspan(ip_header_size_);
  const auto transport_size = static_cast<uint32_t>(transport.size());
  if (tcp_) {
    // The payload already sent is added to the first sequence number; unsigned arithmetic wraps at
    // 32 bits just as TCP sequence numbers do.
    StoreBe32(transport, 4, first_sequence_ + static_cast<uint32_t>(offset_ - header_size_));
    uint8_t flags = transport[kTcpFlagsOffset];
    // FIN and PSH belong to the end of the data, so just the last segment keeps them; CWR is kept
    // on the first alone.
    if (remaining_ > 1) flags &= static_cast<uint8_t>(~(kTcpFin | kTcpPush));
    if (index_ > 0) flags &= static_cast<uint8_t>(~kTcpCwr);
    transport[kTcpFlagsOffset] = flags;
    // The copied field belongs to the large packet and must not enter the new sum. The
    // pseudo-header takes this segment's own length.
    StoreBe16(transport, kTcpChecksumOffset, 0);
    const uint64_t sum = PseudoHeaderSum(segment, kIpProtocolTcp, transport_size);
    StoreBe16(transport, kTcpChecksumOffset, Complement(ChecksumFold(ChecksumAdd(sum, transport))));
  } else {
    StoreBe16(transport, 4, static_cast<uint16_t>(transport_size));
    StoreBe16(transport, kUdpChecksumOffset, 0);
    const uint64_t sum = PseudoHeaderSum(segment, kIpProtocolUdp, transport_size);
    const uint16_t checksum = Complement(ChecksumFold(ChecksumAdd(sum, transport)));
    StoreBe16(transport, kUdpChecksumOffset, checksum == 0 ? 0xffff : checksum);
  }
  offset_ += chunk;
  ++index_;
  --remaining_;
  return size;
}

}  // namespace kivovpn::platform
