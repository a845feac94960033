// IPv4 and IPv6 TCP and UDP packets built for tests, with the checksums computed and verified by
// a plain routine of the tests' own (not the one under test).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace kivovpn::platform {

// Every field of a built packet; addresses are 10.9.0.1 -> 10.9.0.2 or fd00:9::1 -> fd00:9::2.
struct LabIpPacketFields {
  bool ipv6 = false;
  uint8_t protocol = 6;  // 6 TCP, 17 UDP
  uint16_t source_port = 40000;
  uint16_t destination_port = 5001;
  uint16_t id = 0x1000;  // IPv4 identification
  uint8_t ttl = 64;
  uint32_t sequence = 0x10000000;
  uint32_t acknowledgement = 0x20000000;
  uint8_t tcp_flags = 0x10;  // ACK
  uint16_t window = 512;
  std::vector<uint8_t> tcp_options;  // a multiple of four bytes
  std::vector<uint8_t> payload;
};

std::vector<uint8_t> BuildLabIpPacket(const LabIpPacketFields& fields);

// The ones' complement checksum of `bytes` after `initial` (the folded sum, not complemented).
uint16_t LabChecksumSum(std::span<const uint8_t> bytes, uint32_t initial = 0);

// Whether the IPv4 header checksum (if any) and the TCP or UDP checksum of a packet verify, and
// its IP lengths match its size. An IPv6 packet must carry the transport header right after.
bool LabChecksumsValid(std::span<const uint8_t> packet);

// The TCP or UDP payload of a packet whose headers `LabChecksumsValid` accepted.
std::span<const uint8_t> LabTransportPayload(std::span<const uint8_t> packet);

}  // namespace kivovpn::platform
