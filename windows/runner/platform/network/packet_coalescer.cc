#include "windows/runner/platform/network/packet_coalescer.h"

#include <cstring>
#include <optional>

#include "windows/runner/platform/network/internet_checksum.h"
#include "windows/runner/platform/network/ip_packet_layout.h"
#include "windows/runner/platform/network/network_byte_order.h"

namespace kivovpn::platform {
namespace {

// What a packet that may join a run is.
struct Flow {
  bool ipv4 = false;
  bool tcp = false;
  size_t ip_header_size = 0;
  size_t header_size = 0;
  size_t payload = 0;
};

// IPv4 without options or fragments, or IPv6 without extension headers, carrying TCP without
// SYN, FIN, RST, URG or CWR (a segment the kernel would not join either), or UDP, with lengths
// that agree and some payload.
std::optional<Flow> ReadFlow(std::span<const uint8_t> p) {
  Flow flow;
  uint8_t protocol = 0;
  if (p.size() >= kIpv4MinHeaderSize && p[0] == 0x45) {
    if (LoadBe16(p, 2) != p.size() || (LoadBe16(p, 6) & 0x3fff) != 0) return std::nullopt;
    flow.ipv4 = true;
    flow.ip_header_size = kIpv4MinHeaderSize;
    protocol = p[9];
  } else if (p.size() >= kIpv6HeaderSize && (p[0] >> 4) == 6) {
    if (LoadBe16(p, 4) != p.size() - kIpv6HeaderSize) return std::nullopt;
    flow.ip_header_size = kIpv6HeaderSize;
    protocol = p[6];
  } else {
    return std::nullopt;
  }
  const size_t ip = flow.ip_header_size;
  if (protocol == kIpProtocolTcp) {
    if (p.size() < ip + kTcpMinHeaderSize) return std::nullopt;
    const size_t tcp_size = (p[ip + 12] >> 4) * 4u;
    if (tcp_size < kTcpMinHeaderSize ||
        (p[ip + kTcpFlagsOffset] & (kTcpSyn | kTcpFin | kTcpRst | kTcpUrg | kTcpCwr)) != 0) {
      return std::nullopt;
    }
    flow.tcp = true;
    flow.header_size = ip + tcp_size;
  } else if (protocol == kIpProtocolUdp) {
    if (p.size() < ip + kUdpHeaderSize || LoadBe16(p, ip + 4) != p.size() - ip) {
      return std::nullopt;
    }
    flow.header_size = ip + kUdpHeaderSize;
  } else {
    return std::nullopt;
  }
  if (p.size() <= flow.header_size) return std::nullopt;
  flow.payload = p.size() - flow.header_size;
  return flow;
}

bool ChecksumsValid(std::span<const uint8_t> p, const Flow& flow) {
  if (flow.ipv4 && ChecksumFold(ChecksumAdd(0, p.first(kIpv4MinHeaderSize))) != 0xffff) {
    return false;
  }
  // IPv4 UDP may go without a checksum; the joined packet gets one.
  if (!flow.tcp && flow.ipv4 && LoadBe16(p, flow.ip_header_size + kUdpChecksumOffset) == 0) {
    return true;
  }
  return TransportChecksumValid(p, flow.ip_header_size, flow.tcp ? kIpProtocolTcp : kIpProtocolUdp);
}

bool SameBytes(std::span<const uint8_t> a, std::span<const uint8_t> b, size_t from, size_t to) {
  return std::memcmp(a.data() + from, b.data() + from, to - from) == 0;
}

// Whether `p` carries the same flow as `first` with every header field that must match equal
// (lengths, identification, checksums and the TCP sequence number and push flag aside).
bool SameHeaders(std::span<const uint8_t> first, std::span<const uint8_t> p, const Flow& flow) {
  if (flow.ipv4) {
    // Version, header length, type of service; flags; time to live, protocol; addresses.
    if (!SameBytes(first, p, 0, 2) || !SameBytes(first, p, 6, 10) || !SameBytes(first, p, 12, 20)) {
      return false;
    }
  } else if (!SameBytes(first, p, 0, 4) || !SameBytes(first, p, 6, kIpv6HeaderSize)) {
    return false;
  }
  const size_t ip = flow.ip_header_size;
  if (!flow.tcp) return SameBytes(first, p, ip, ip + 4);
  // Ports; acknowledgement, header length; window; urgent pointer and options.
  return SameBytes(first, p, ip, ip + 4) && SameBytes(first, p, ip + 8, ip + 13) &&
         (p[ip + kTcpFlagsOffset] & ~kTcpPush) == first[ip + kTcpFlagsOffset] &&
         SameBytes(first, p, ip + 14, ip + 16) && SameBytes(first, p, ip + 18, flow.header_size);
}

}  // namespace

CoalescedRun CoalesceRun(std::span<const std::span<const uint8_t>> packets, UdpCoalescing udp,
                         std::span<uint8_t, kMaxCoalescedHeaderSize> headers) {
  CoalescedRun run;
  if (packets.empty()) return run;
  run.count = 1;
  const std::span<const uint8_t> first = packets[0];
  const std::optional<Flow> flow = ReadFlow(first);
  if (!flow || (!flow->tcp && udp == UdpCoalescing::kOff) ||
      flow->header_size > kMaxCoalescedHeaderSize) {
    return run;
  }
  const size_t ip = flow->ip_header_size;
  // A pushed segment ends a run: it can only be the last.
  if (flow->tcp && (first[ip + kTcpFlagsOffset] & kTcpPush) != 0) return run;
  const size_t segment = flow->payload;
  size_t total = first.size();
  uint32_t next_sequence = flow->tcp ? LoadBe32(first, ip + 4) + static_cast<uint32_t>(segment) : 0;
  bool pushed = false;
  for (size_t k = 1; k < packets.size() && run.count < kMaxCoalescedPackets; ++k) {
    const std::span<const uint8_t> p = packets[k];
    if (p.size() <= flow->header_size || p.size() - flow->header_size > segment ||
        total + (p.size() - flow->header_size) > kMaxIpPacketSize) {
      break;
    }
    const std::optional<Flow> next = ReadFlow(p);
    if (!next || next->tcp != flow->tcp || next->ipv4 != flow->ipv4 ||
        next->header_size != flow->header_size || !SameHeaders(first, p, *flow)) {
      break;
    }
    if (flow->tcp && LoadBe32(p, ip + 4) != next_sequence) break;
    if ((k == 1 && !ChecksumsValid(first, *flow)) || !ChecksumsValid(p, *next)) break;
    ++run.count;
    total += next->payload;
    next_sequence += static_cast<uint32_t>(next->payload);
    pushed = flow->tcp && (p[ip + kTcpFlagsOffset] & kTcpPush) != 0;
    // A short segment or a push ends the run.
    if (next->payload < segment || pushed) break;
  }
  if (run.count == 1) return run;

  const size_t header_size = flow->header_size;
  std::memcpy(headers.data(), first.data(), header_size);
  const std::span<uint8_t> h = std::span(headers).first(header_size);
  if (flow->ipv4) {
    StoreBe16(h, 2, static_cast<uint16_t>(total));
    StoreBe16(h, 10, 0);
    StoreBe16(h, 10, static_cast<uint16_t>(~ChecksumFold(ChecksumAdd(0, h.first(ip)))));
  } else {
    StoreBe16(h, 4, static_cast<uint16_t>(total - kIpv6HeaderSize));
  }
  const auto transport_size = static_cast<uint32_t>(total - ip);
  // The checksum field holds the pseudo-header sum for the whole, which the kernel completes (or
  // adjusts per segment, should it cut the packet again).
  if (flow->tcp) {
    if (pushed) h[ip + kTcpFlagsOffset] |= kTcpPush;
    StoreBe16(h, ip + kTcpChecksumOffset,
              ChecksumFold(PseudoHeaderSum(h, kIpProtocolTcp, transport_size)));
  } else {
    StoreBe16(h, ip + 4, static_cast<uint16_t>(transport_size));
    StoreBe16(h, ip + kUdpChecksumOffset,
              ChecksumFold(PseudoHeaderSum(h, kIpProtocolUdp, transport_size)));
  }
  run.header_size = header_size;
  run.header.flags = kVirtioNeedsChecksum;
  run.header.gso_type =
      flow->tcp ? (flow->ipv4 ? VirtioGso::kTcpV4 : VirtioGso::kTcpV6) : VirtioGso::kUdpL4;
  run.header.header_length = static_cast<uint16_t>(header_size);
  run.header.gso_size = static_cast<uint16_t>(segment);
  run.header.checksum_start = static_cast<uint16_t>(ip);
  run.header.checksum_offset =
      static_cast<uint16_t>(flow->tcp ? kTcpChecksumOffset : kUdpChecksumOffset);
  return run;
}

}  // namespace kivovpn::platform
