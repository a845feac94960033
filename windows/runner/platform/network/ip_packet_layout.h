// Numbers and offsets of the IPv4, IPv6, TCP and UDP headers that cutting and joining packets
// share.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kivovpn::platform {

inline constexpr uint8_t kIpProtocolTcp = 6;
inline constexpr uint8_t kIpProtocolUdp = 17;
inline constexpr size_t kIpv4MinHeaderSize = 20;
inline constexpr size_t kIpv6HeaderSize = 40;
inline constexpr size_t kTcpMinHeaderSize = 20;
inline constexpr size_t kUdpHeaderSize = 8;
inline constexpr size_t kTcpChecksumOffset = 16;
inline constexpr size_t kUdpChecksumOffset = 6;
inline constexpr size_t kTcpFlagsOffset = 13;

inline constexpr uint8_t kTcpFin = 0x01;
inline constexpr uint8_t kTcpSyn = 0x02;
inline constexpr uint8_t kTcpRst = 0x04;
inline constexpr uint8_t kTcpPush = 0x08;
inline constexpr uint8_t kTcpUrg = 0x20;
inline constexpr uint8_t kTcpCwr = 0x80;

// The largest IP packet, and so the largest packet a device with offloads reads or is written.
inline constexpr size_t kMaxIpPacketSize = 65535;

}  // namespace kivovpn::platform
