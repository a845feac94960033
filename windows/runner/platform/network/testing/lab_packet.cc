/*
 * Turns the raw bytes of an IP packet into a LabPacket and sorts such summaries into leaks and
 * expected traffic. ReadLabPacket picks a reader by the version bits; each reader checks the fixed
 * header, limits the rest to the declared length and passes the upper-layer bytes to
 * ReadTransport. A missing or malformed fixed header gives an empty result, while a cut transport
 * header only leaves fields at zero. LeakedPackets then filters the summaries, and Describe words
 * them for test messages.
 */
#include "windows/runner/platform/network/testing/lab_packet.h"

#include <algorithm>
#include <cstddef>

#include "windows/runner/platform/network/ip_address_text.h"

namespace kivovpn::platform {
namespace {

constexpr uint8_t kIcmp = 1;
constexpr uint8_t kTcp = 6;
constexpr uint8_t kUdp = 17;
constexpr uint8_t kIcmpv6 = 58;
constexpr uint8_t kHopByHop = 0;
constexpr uint8_t kRouting = 43;
constexpr uint8_t kFragment = 44;
constexpr uint8_t kDestinationOptions = 60;
constexpr size_t kIpv4HeaderSize = 20;
constexpr size_t kIpv6HeaderSize = 40;
constexpr size_t kFragmentHeaderSize = 8;
// A real packet has a few extension headers; a longer chain is cut short rather than walked.
constexpr int kMaxExtensionHeaders = 8;

uint16_t Word(std::span<const uint8_t> bytes, size_t at) {
  return static_cast<uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}

// An IPv4 address fills just the first four of address.bytes.
std::string AddressText(IpFamily family, std::span<const uint8_t> bytes) {
  IpAddress address;
  address.family = family;
  std::copy(bytes.begin(), bytes.end(), address.bytes.begin());
  return FormatIpAddress(address);
}

// Ports or ICMP type from the upper-layer header, as far as the bytes hold it.
void ReadTransport(std::span<const uint8_t> payload, LabPacket& packet) {
  // TCP and UDP both begin with the two ports, so four bytes are enough even when the rest of the
  // header was cut.
  if ((packet.protocol == kTcp || packet.protocol == kUdp) && payload.size() >= 4) {
    packet.source_port = Word(payload, 0);
    packet.destination_port = Word(payload, 2);
  }
  // The ICMP number has to fit the family: protocol 58 inside IPv4 does not get a type.
  const uint8_t icmp = packet.family == IpFamily::kIpv4 ? kIcmp : kIcmpv6;
  if (packet.protocol == icmp && !payload.empty()) packet.icmp_type = payload[0];
}

std::optional<LabPacket> ReadIpv4(std::span<const uint8_t> bytes) {
  const size_t header = static_cast<size_t>(bytes[0] & 0x0F) * 4;
  if (header < kIpv4HeaderSize || bytes.size() < header) return std::nullopt;
  const size_t total = Word(bytes, 2);
  // A total beyond the captured bytes is accepted as a cut packet, but one shorter than the header
  // is malformed and would make the subtraction below wrap.
  if (total < header) return std::nullopt;
  LabPacket packet;
  packet.family = IpFamily::kIpv4;
  packet.protocol = bytes[9];
  packet.source = AddressText(IpFamily::kIpv4, bytes.subspan(12, 4));
  packet.destination = AddressText(IpFamily::kIpv4, bytes.subspan(16, 4));
  // Only the first fragment carries the upper-layer header.
  const bool later_fragment = (Word(bytes, 6) & 0x1FFF) != 0;
  // The mask removes the flag bits: 0x4000 (don't fragment) leaves offset 0 and is read, while
  // 0x00B9 is a later fragment whose first bytes are data, not ports.
  if (!later_fragment) {
    // Taking the smaller size drops link padding: 46 received bytes with a total of 28 and a
    // 20-byte header leave 8.
    ReadTransport(bytes.subspan(header, std::min(total, bytes.size()) - header), packet);
  }
  return packet;
}

std::optional<LabPacket> ReadIpv6(std::span<const uint8_t> bytes) {
  if (bytes.size() < kIpv6HeaderSize) return std::nullopt;
  LabPacket packet;
  packet.family = IpFamily::kIpv6;
  packet.source = AddressText(IpFamily::kIpv6, bytes.subspan(8, 16));
  packet.destination = AddressText(IpFamily::kIpv6, bytes.subspan(24, 16));
  const size_t declared = kIpv6HeaderSize + Word(bytes, 4);
  std::span<const uint8_t> rest =
      bytes.subspan(kIpv6HeaderSize, std::min(declared, bytes.size()) - kIpv6HeaderSize);
  uint8_t next = bytes[6];
  // `next` names the header that `rest` begins with, and each round peels one off. Any header that
  // is not a known extension ends the walk, and so does one that is cut.
  for (int i = 0; i < kMaxExtensionHeaders; ++i) {
    if (next == kFragment) {
      if (rest.size() < kFragmentHeaderSize) break;
      // The offset is in the upper 13 bits: 0x0001 only says that more fragments follow, so it is
      // still the first one and the walk goes on.
      const bool later_fragment = (Word(rest, 2) & 0xFFF8) != 0;
      next = rest[0];
      rest = rest.subspan(kFragmentHeaderSize);
      if (later_fragment) {
        packet.protocol = next;
        return packet;
      }
      continue;
    }
    if (next != kHopByHop && next != kRouting && next != kDestinationOptions) break;
    if (rest.size() < 2) break;
    // The length byte counts 8-byte units after the first, so 0 means 8 bytes and 2 means 24.
    const size_t length = (static_cast<size_t>(rest[1]) + 1) * 8;
    if (rest.size() < length) break;
    next = rest[0];
    rest = rest.subspan(length);
  }
  // After a walk that ended early this is the number of an extension header, so ReadTransport
  // matches nothing and ports and type stay 0.
  packet.protocol = next;
  ReadTransport(rest, packet);
  return packet;
}

std::string Endpoint(const std::string& address, IpFamily family, uint16_t port, bool ported) {
  if (!ported) return address;
  // Brackets keep the colons of an IPv6 address apart from the one before the port.
  const std::string host = family == IpFamily::kIpv6 ? "[" + address + "]" : address;
  return host + ":" + std::to_string(port);
}

}  // namespace

std::optional<LabPacket> ReadLabPacket(std::span<const uint8_t> packet) {
  if (packet.empty()) return std::nullopt;
  switch (packet[0] >> 4) {
    case 4:
      return packet.size() < kIpv4HeaderSize ? std::nullopt : ReadIpv4(packet);
    case 6:
      return ReadIpv6(packet);
    default:
      return std::nullopt;
  }
}

std::string Describe(const LabPacket& packet) {
  const bool v6 = packet.family == IpFamily::kIpv6;
  const bool icmp = packet.protocol == (v6 ? kIcmpv6 : kIcmp);
  std::string name;
  if (packet.protocol == kTcp) {
    name = "tcp";
  } else if (packet.protocol == kUdp) {
    name = "udp";
  } else if (icmp) {
    name = v6 ? "icmpv6" : "icmp";
  } else {
    name = "proto " + std::to_string(packet.protocol);
  }
  // A packet without ports (a later fragment) shows bare addresses rather than port 0.
  const bool ported = packet.source_port != 0 || packet.destination_port != 0;
  std::string text = name + " " + Endpoint(packet.source, packet.family, packet.source_port, ported) +
                     " -> " +
                     Endpoint(packet.destination, packet.family, packet.destination_port, ported);
  if (icmp) text += " type " + std::to_string(packet.icmp_type);
  return text;
}

bool IsLinkHousekeeping(const LabPacket& packet) {
  if (packet.family != IpFamily::kIpv6) return false;
  const auto source = ParseIpAddress(packet.source);
  // The mask keeps the top two bits of the second byte, which tests for fe80::/10: fe80 and febf
  // match, fec0 does not.
  if (source && source->bytes[0] == 0xFE && (source->bytes[1] & 0xC0) == 0x80) return true;
  if (packet.protocol != kIcmpv6) return false;
  const uint8_t type = packet.icmp_type;
  // Echo requests (type 128) fall outside these ranges, so a ping that leaks is still reported.
  return (type >= 130 && type <= 137) || type == 143;
}

std::vector<LabPacket> LeakedPackets(const std::vector<LabPacket>& packets,
                                     const std::function<bool(const LabPacket&)>& allowed) {
  std::vector<LabPacket> leaked;
  for (const LabPacket& packet : packets) {
    // Housekeeping is tested first, so `allowed` is not asked about it. Arrival order and repeated
    // packets are kept.
    if (!IsLinkHousekeeping(packet) && !allowed(packet)) leaked.push_back(packet);
  }
  return leaked;
}

}  // namespace kivovpn::platform
