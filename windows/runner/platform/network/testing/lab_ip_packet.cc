/*
 * Builds TCP and UDP packets over IPv4 or IPv6 byte by byte, and verifies such packets.
 * BuildLabIpPacket sums the bytes while the checksum fields are still zero and stores the
 * complement. LabChecksumsValid sums them again with the stored checksum included, which gives
 * 0xffff when nothing changed. Both use LabChecksumSum and start the transport sum from the
 * pseudo-header.
 */
#include "windows/runner/platform/network/testing/lab_ip_packet.h"

#include <algorithm>
#include <iterator>

namespace kivovpn::platform {
namespace {

void Put16(std::vector<uint8_t>& out, size_t at, uint32_t value) {
  out[at] = static_cast<uint8_t>(value >> 8);
  out[at + 1] = static_cast<uint8_t>(value);
}

uint16_t Get16(std::span<const uint8_t> in, size_t at) {
  return static_cast<uint16_t>(in[at] << 8 | in[at + 1]);
}

// The pseudo-header sum of a packet's addresses, protocol and transport length.
uint32_t PseudoSum(std::span<const uint8_t> packet, size_t ip_size, uint8_t protocol) {
  const bool ipv6 = (packet[0] >> 4) == 6;
  const std::span<const uint8_t> addresses = ipv6 ? packet.subspan(8, 32) : packet.subspan(12, 8);
  // Adding protocol and length as plain numbers gives the same folded sum as laying out the
  // pseudo-header, whose other bytes are zero.
  return LabChecksumSum(addresses, protocol + static_cast<uint32_t>(packet.size() - ip_size));
}

size_t IpHeaderSize(std::span<const uint8_t> packet) {
  // The low four bits of the first IPv4 byte count 32-bit words: 0x45 gives 5 * 4 = 20 bytes.
  return (packet[0] >> 4) == 6 ? 40 : (packet[0] & 0x0f) * 4u;
}

}  // namespace

// Adds big-endian 16-bit words; an odd last byte counts as the high half of a word padded with
// zero. Carries are folded back until none is left: 0x1ffff becomes 0x10000, then 1, which is why
// one round is not enough.
uint16_t LabChecksumSum(std::span<const uint8_t> bytes, uint32_t initial) {
  uint64_t sum = initial;
  for (size_t i = 0; i < bytes.size(); i += 2) {
    sum += static_cast<uint32_t>(bytes[i]) << 8;
    if (i + 1 < bytes.size()) sum += bytes[i + 1];
  }
  while (sum > 0xffff) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

std::vector<uint8_t> BuildLabIpPacket(const LabIpPacketFields& fields) {
  const size_t ip_size = fields.ipv6 ? 40 : 20;
  const size_t transport_size = fields.protocol == 6 ? 20 + fields.tcp_options.size() : 8;
  std::vector<uint8_t> p(ip_size + transport_size + fields.payload.size());
  if (fields.ipv6) {
    p[0] = 0x60;
    Put16(p, 4, static_cast<uint32_t>(p.size() - 40));
    p[6] = fields.protocol;
    p[7] = fields.ttl;
    p[8] = 0xfd;
    p[10] = 0x00;
    p[11] = 0x09;
    p[23] = 1;
    p[24] = 0xfd;
    p[26] = 0x00;
    p[27] = 0x09;
    p[39] = 2;
  } else {
    p[0] = 0x45;
    // The IPv4 length includes the header, while the IPv6 one above leaves its 40 bytes out.
    Put16(p, 2, static_cast<uint32_t>(p.size()));
    Put16(p, 4, fields.id);
    p[6] = 0x40;  // don't fragment
    p[8] = fields.ttl;
    p[9] = fields.protocol;
    const uint8_t addresses[] = {10, 9, 0, 1, 10, 9, 0, 2};
    std::copy(std::begin(addresses), std::end(addresses), p.begin() + 12);
    // Comes after all other IPv4 header fields, since it covers them, and while its own two bytes
    // are still zero.
    Put16(p, 10, static_cast<uint16_t>(~LabChecksumSum(std::span(p).first(20))));
  }
  const size_t t = ip_size;
  Put16(p, t, fields.source_port);
  Put16(p, t + 2, fields.destination_port);
  if (fields.protocol == 6) {
    Put16(p, t + 4, fields.sequence >> 16);
    Put16(p, t + 6, fields.sequence & 0xffff);
    Put16(p, t + 8, fields.acknowledgement >> 16);
    Put16(p, t + 10, fields.acknowledgement & 0xffff);
    // The high four bits hold the header size in 32-bit words: with 4 bytes of options, 24 / 4 = 6
    // gives 0x60. Options that are not a multiple of four could not be expressed.
    p[t + 12] = static_cast<uint8_t>(transport_size / 4 << 4);
    p[t + 13] = fields.tcp_flags;
    Put16(p, t + 14, fields.window);
    std::copy(fields.tcp_options.begin(), fields.tcp_options.end(),
              p.begin() + static_cast<long>(t) + 20);
  } else {
    Put16(p, t + 4, static_cast<uint32_t>(p.size() - t));
  }
  std::copy(fields.payload.begin(), fields.payload.end(),
            p.begin() + static_cast<long>(t + transport_size));
  // The checksum sits 16 bytes into a TCP header and 6 bytes into a UDP one.
  const size_t field = t + (fields.protocol == 6 ? 16 : 6);
  const auto checksum = static_cast<uint16_t>(
      ~LabChecksumSum(std::span(p).subspan(t), PseudoSum(p, ip_size, fields.protocol)));
  // In UDP a zero checksum means that none was computed, so a computed zero is stored as 0xffff,
  // which adds up the same in ones' complement.
  Put16(p, field, checksum == 0 ? 0xffff : checksum);
  return p;
}

bool LabChecksumsValid(std::span<const uint8_t> packet) {
  if (packet.size() < 20) return false;
  const bool ipv6 = (packet[0] >> 4) == 6;
  const size_t ip_size = IpHeaderSize(packet);
  // Eight bytes is the UDP header, the smaller of the two; the larger TCP minimum is checked once
  // the protocol is known.
  if (packet.size() < ip_size + 8) return false;
  uint8_t protocol = 0;
  if (ipv6) {
    if (Get16(packet, 4) != packet.size() - 40) return false;
    protocol = packet[6];
  } else {
    if (Get16(packet, 2) != packet.size()) return false;
    if (LabChecksumSum(packet.first(ip_size)) != 0xffff) return false;
    protocol = packet[9];
  }
  if (protocol == 17 && Get16(packet, ip_size + 4) != packet.size() - ip_size) return false;
  if (protocol != 6 && protocol != 17) return false;
  if (protocol == 6 && packet.size() < ip_size + 20) return false;
  return LabChecksumSum(packet.subspan(ip_size), PseudoSum(packet, ip_size, protocol)) == 0xffff;
}

std::span<const uint8_t> LabTransportPayload(std::span<const uint8_t> packet) {
  const size_t ip_size = IpHeaderSize(packet);
  const uint8_t protocol = (packet[0] >> 4) == 6 ? packet[6] : packet[9];
  const size_t transport_size = protocol == 6 ? (packet[ip_size + 12] >> 4) * 4u : 8;
  return packet.subspan(ip_size + transport_size);
}

}  // namespace kivovpn::platform
