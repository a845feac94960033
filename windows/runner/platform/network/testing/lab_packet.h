// One IP packet seen on a lab link, summarised for the tests that prove what crossed it: family,
// protocol, addresses, ports and ICMP type, read from bytes a capture took off the wire.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "windows/runner/platform/network/network_interfaces.h"

namespace kivovpn::platform {

struct LabPacket {
  IpFamily family = IpFamily::kIpv4;
  // The upper-layer protocol (after any IPv6 extension headers), 6 for TCP, 17 for UDP, ...
  uint8_t protocol = 0;
  std::string source;       // canonical address text
  std::string destination;
  uint16_t source_port = 0;       // TCP and UDP only, 0 when the packet carries none
  uint16_t destination_port = 0;  // (a later fragment, a cut header)
  uint8_t icmp_type = 0;          // ICMP and ICMPv6 only
  bool operator==(const LabPacket&) const = default;
};

// The summary of an IPv4 or IPv6 packet starting at its IP header; empty when even the fixed IP
// header is not there or is not one. Transport fields that the bytes do not hold stay 0.
std::optional<LabPacket> ReadLabPacket(std::span<const uint8_t> packet);

// "udp 198.18.1.2:40000 -> 198.18.0.1:53", "icmp 198.18.1.2 -> 198.18.0.1 type 8",
// "tcp [2001:db8:1::2]:40000 -> [2001:db8::1]:853", "proto 47 198.18.1.2 -> 198.18.0.1".
std::string Describe(const LabPacket& packet);

// IPv6 link housekeeping that every link carries whatever a tunnel does: link-local sources,
// neighbour and router discovery (ICMPv6 133-137) and multicast listener messages (130-132, 143).
bool IsLinkHousekeeping(const LabPacket& packet);

// The packets that are neither housekeeping nor allowed: what a leak test expects to be empty.
std::vector<LabPacket> LeakedPackets(const std::vector<LabPacket>& packets,
                                     const std::function<bool(const LabPacket&)>& allowed);

}  // namespace kivovpn::platform
