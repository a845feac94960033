/*
 * Checks the cutting of large packets into segments, the completing of partial checksums, and the
 * virtio header's byte form. Cut drives the segmenter as a caller would: Start accepts or refuses
 * the packet, then Next writes one segment at a time until none remain. KernelHeader supplies a
 * header that fits the packet, which the refusal cases then spoil in one place each. Segments are
 * judged by their checksums, their header fields and the payload they give when joined again.
 */
#include "windows/runner/platform/network/packet_segmenter.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "windows/runner/platform/network/testing/lab_ip_packet.h"
#include "windows/runner/platform/network/virtio_net_header.h"

namespace kivovpn::platform {
namespace {

// Makes payload bytes that do not repeat every 256 bytes: i * 7 alone would, but i / 251 shifts
// the pattern, so byte 0 is 0 and byte 256 is 1. A misplaced piece therefore shows up on
// comparison.
std::vector<uint8_t> Payload(size_t size) {
  std::vector<uint8_t> payload(size);
  for (size_t i = 0; i < size; ++i) payload[i] = static_cast<uint8_t>(i * 7 + i / 251);
  return payload;
}

// The header the kernel gives a large packet: partial checksum at the transport header.
VirtioNetHeader KernelHeader(const LabIpPacketFields& fields, uint16_t gso_size) {
  VirtioNetHeader header;
  header.flags = kVirtioNeedsChecksum;
  header.gso_type = fields.protocol == 17 ? VirtioGso::kUdpL4
                    : fields.ipv6         ? VirtioGso::kTcpV6
                                          : VirtioGso::kTcpV4;
  header.gso_size = gso_size;
  header.header_length = 7;  // a hint only: the kernel puts its linear length here
  // The start is the length of the IP header, and the offset counts from there: 16 in a TCP
  // header, 6 in a UDP header. For TCP over IPv4 the field is thus at byte 36.
  header.checksum_start = fields.ipv6 ? 40 : 20;
  header.checksum_offset = fields.protocol == 17 ? 6 : 16;
  return header;
}

// Cuts the packet into segments of room `room` each; empty when Start refused it.
std::optional<std::vector<std::vector<uint8_t>>> Cut(const VirtioNetHeader& header,
                                                     std::span<const uint8_t> packet,
                                                     size_t room = 65535) {
  PacketSegmenter segmenter;
  if (!segmenter.Start(header, packet)) return std::nullopt;
  std::vector<std::vector<uint8_t>> segments;
  std::vector<uint8_t> out(room);
  while (segmenter.remaining() > 0) {
    const size_t size = segmenter.Next(out);
    // Next returns 0 when the room is too small and leaves remaining as it was, so without this
    // break the loop would not end.
    if (size == 0) break;
    segments.emplace_back(out.begin(), out.begin() + static_cast<long>(size));
  }
  return segments;
}

// Reads the big-endian sequence number at byte 4 of the TCP header, where ip is the length of the
// IP header. The top byte is widened first, since shifting it by 24 as an int could run into the
// sign bit.
uint32_t Sequence(std::span<const uint8_t> p, size_t ip) {
  return static_cast<uint32_t>(p[ip + 4]) << 24 | p[ip + 5] << 16 | p[ip + 6] << 8 | p[ip + 7];
}

struct CutCase {
  const char* name;
  bool ipv6;
  uint8_t protocol;
  size_t payload;
  uint16_t gso_size;
  size_t segments;
};
// The last number is the payload divided by the segment size, rounded up: 3500 by 1000 gives 4.
// The 64 KiB case has 65463 bytes, which is 45 full segments of 1428 and one of 1203.
constexpr CutCase kCutCases[] = {
    {"one tcp4 segment", false, 6, 1000, 1000, 1},
    {"a payload below the segment size", false, 6, 300, 1448, 1},
    {"many tcp4 segments", false, 6, 4000, 1000, 4},
    {"short last tcp4 segment", false, 6, 3500, 1000, 4},
    {"tcp6 of 64 KiB", true, 6, 65535 - 40 - 20 - 12, 1428, 46},
    {"udp4", false, 17, 3000, 1200, 3},
    {"udp6 with a short last", true, 17, 2500, 1200, 3},
    {"one-byte segments", false, 17, 5, 1, 5},
};

TEST(PacketSegmenter, CutsEverySizeClassWithValidChecksums) {
  for (const CutCase& c : kCutCases) {
    LabIpPacketFields fields;
    fields.ipv6 = c.ipv6;
    fields.protocol = c.protocol;
    fields.payload = Payload(c.payload);
    // Timestamps, so the header is longer than the plain one; FIN, PSH and CWR on the whole.
    if (c.protocol == 6) {
      fields.tcp_options = {1, 1, 8, 10, 0, 0, 0, 1, 0, 0, 0, 2};
      fields.tcp_flags = 0x10 | 0x08 | 0x01 | 0x80;
      // Keeps the whole packet within 65535 bytes once the 32-byte TCP header is counted. The
      // payloads in the table already fit, so this matters only for larger ones.
      fields.payload.resize(std::min<size_t>(c.payload, 65535 - (c.ipv6 ? 40 : 20) - 32));
    }
    std::vector<uint8_t> packet = BuildLabIpPacket(fields);
    const size_t ip = c.ipv6 ? 40 : 20;
    packet[ip + (c.protocol == 6 ? 16 : 6)] ^= 0x5a;  // the kernel leaves only a partial sum
    const auto segments = Cut(KernelHeader(fields, c.gso_size), packet);
    ASSERT_TRUE(segments) << c.name;
    ASSERT_EQ(segments->size(), c.segments) << c.name;
    std::vector<uint8_t> joined;
    for (size_t i = 0; i < segments->size(); ++i) {
      const std::vector<uint8_t>& s = (*segments)[i];
      EXPECT_TRUE(LabChecksumsValid(s)) << c.name << " segment " << i;
      const std::span<const uint8_t> payload = LabTransportPayload(s);
      EXPECT_LE(payload.size(), c.gso_size) << c.name;
      if (!c.ipv6) {
        // Each IPv4 segment takes the next id. The expected value is not cut to 16 bits, so the
        // starting id must not wrap within the run.
        EXPECT_EQ(s[4] << 8 | s[5], fields.id + i) << c.name;
      }
      if (c.protocol == 6) {
        // At this point joined holds the payload of the earlier segments only, so its size is this
        // segment's distance from the first sequence number. Appending before this check would
        // break it.
        EXPECT_EQ(Sequence(s, ip), fields.sequence + joined.size()) << c.name;
        const uint8_t flags = s[ip + 13];
        const bool last = i + 1 == segments->size();
        // FIN and PSH speak for the end of the data and may stand only on the last segment, while
        // CWR may stand only on the first. A single segment is both and keeps them all.
        EXPECT_EQ((flags & 0x09) != 0, last) << c.name << " FIN/PSH on " << i;
        EXPECT_EQ((flags & 0x80) != 0, i == 0) << c.name << " CWR on " << i;
      }
      joined.insert(joined.end(), payload.begin(), payload.end());
    }
    EXPECT_EQ(joined, fields.payload) << c.name;
  }
}

TEST(PacketSegmenter, RefusesPacketsItCannotCutRightly) {
  LabIpPacketFields fields;
  fields.payload = Payload(3000);
  const std::vector<uint8_t> good = BuildLabIpPacket(fields);
  const VirtioNetHeader header = KernelHeader(fields, 1000);
  // The unspoiled packet must be cut first, or the refusals below would prove nothing.
  ASSERT_TRUE(Cut(header, good));
  struct Case {
    const char* name;
    std::function<void(VirtioNetHeader&, std::vector<uint8_t>&)> spoil;
  };
  // Byte 0 holds the IP version and header length in words, so 0x44 means 16 bytes. Byte 32 is the
  // TCP data offset, 12 bytes into the TCP header, and 0x40 there also means 16.
  const Case cases[] = {
      {"no segment size", [](auto& h, auto&) { h.gso_size = 0; }},
      {"IPv6 type on IPv4", [](auto& h, auto&) { h.gso_type = VirtioGso::kTcpV6; }},
      {"UDP type on TCP", [](auto& h, auto&) { h.gso_type = VirtioGso::kUdpL4; }},
      {"no segmentation asked", [](auto& h, auto&) { h.gso_type = VirtioGso::kNone; }},
      {"checksum start off the transport", [](auto& h, auto&) { h.checksum_start = 24; }},
      {"checksum offset of UDP", [](auto& h, auto&) { h.checksum_offset = 6; }},
      {"total length short", [](auto&, auto& p) { p[3] -= 1; }},
      {"total length long", [](auto&, auto& p) { p.pop_back(); }},
      {"a fragment", [](auto&, auto& p) { p[6] |= 0x20; }},
      {"header length below 20", [](auto&, auto& p) { p[0] = 0x44; }},
      {"TCP data offset below 20", [](auto&, auto& p) { p[32] = 0x40; }},
      {"TCP header past the end",
       [](auto&, auto& p) {
         // The data offset claims 60 bytes of TCP header, ending at byte 80 of a 70-byte packet.
         // The total length is set to 70 as well, so that the two lengths agree.
         p[32] = 0xf0;
         p.resize(70);
         p[2] = 0;
         p[3] = 70;
       }},
      {"headers only",
       [](auto&, auto& p) {
         // Forty bytes are just the IPv4 and TCP headers, with a matching total length and no
         // payload to cut.
         p.resize(40);
         p[2] = 0;
         p[3] = 40;
       }},
      {"cut inside the IP header", [](auto&, auto& p) { p.resize(12); }},
      {"IP version 5", [](auto&, auto& p) { p[0] = 0x55; }},
      {"protocol not TCP", [](auto&, auto& p) { p[9] = 17; }},
  };
  for (const Case& c : cases) {
    VirtioNetHeader h = header;
    std::vector<uint8_t> p = good;
    c.spoil(h, p);
    EXPECT_FALSE(Cut(h, p)) << c.name;
  }
  // IPv6 whose payload length disagrees with the packet.
  fields.ipv6 = true;
  std::vector<uint8_t> six = BuildLabIpPacket(fields);
  // The low byte of the payload length goes from 3020 to 3021, one more than the packet holds.
  six[5] ^= 1;
  EXPECT_FALSE(Cut(KernelHeader(fields, 1000), six));
}

TEST(PacketSegmenter, WritesNothingIntoTooSmallARoom) {
  LabIpPacketFields fields;
  fields.payload = Payload(2500);
  const std::vector<uint8_t> packet = BuildLabIpPacket(fields);
  PacketSegmenter segmenter;
  ASSERT_TRUE(segmenter.Start(KernelHeader(fields, 1000), packet));
  // A segment is 20 + 20 + 1000 bytes, so the room below is one byte short. All three segments are
  // still waiting after the failed call.
  EXPECT_EQ(segmenter.NextSize(), 1040u);
  std::vector<uint8_t> out(1039);
  EXPECT_EQ(segmenter.Next(out), 0u);
  EXPECT_EQ(segmenter.remaining(), 3u);
}

TEST(CompletePacketChecksum, FillsInWhatTheKernelLeft) {
  for (const uint8_t protocol : {uint8_t{6}, uint8_t{17}}) {
    for (const bool ipv6 : {false, true}) {
      LabIpPacketFields fields;
      fields.ipv6 = ipv6;
      fields.protocol = protocol;
      fields.payload = Payload(333);
      std::vector<uint8_t> packet = BuildLabIpPacket(fields);
      const size_t ip = ipv6 ? 40 : 20;
      const size_t field = ip + (protocol == 6 ? 16 : 6);
      // What the kernel leaves: the pseudo-header sum in the field.
      packet[field] = 0;
      packet[field + 1] = 0;
      // Only the addresses are copied: 8 bytes from offset 12 in IPv4, 32 from offset 8 in IPv6.
      // The rest of the pseudo-header, protocol and transport length, goes in as a number, for TCP
      // over IPv4 6 + 353.
      std::vector<uint8_t> pseudo(ipv6 ? 32 : 8);
      std::copy_n(packet.begin() + (ipv6 ? 8 : 12), pseudo.size(), pseudo.begin());
      const uint16_t partial =
          LabChecksumSum(pseudo, protocol + static_cast<uint32_t>(packet.size() - ip));
      packet[field] = static_cast<uint8_t>(partial >> 8);
      packet[field + 1] = static_cast<uint8_t>(partial);
      // The packet must be invalid beforehand, or a function that did nothing would pass.
      ASSERT_FALSE(LabChecksumsValid(packet));
      VirtioNetHeader header;
      header.flags = kVirtioNeedsChecksum;
      header.checksum_start = static_cast<uint16_t>(ip);
      header.checksum_offset = static_cast<uint16_t>(field - ip);
      ASSERT_TRUE(CompletePacketChecksum(header, packet));
      EXPECT_TRUE(LabChecksumsValid(packet)) << int{protocol} << ipv6;
      // A field past the end is refused.
      header.checksum_offset = static_cast<uint16_t>(packet.size() - ip - 1);
      EXPECT_FALSE(CompletePacketChecksum(header, packet));
    }
  }
}

TEST(VirtioNetHeader, ReadsWhatItWritesAndRefusesWhatWasNotAskedFor) {
  VirtioNetHeader header;
  header.flags = kVirtioNeedsChecksum;
  header.gso_type = VirtioGso::kTcpV6;
  header.header_length = 0x1234;
  header.gso_size = 1428;
  header.checksum_start = 40;
  header.checksum_offset = 16;
  std::vector<uint8_t> bytes(kVirtioNetHeaderSize);
  WriteVirtioNetHeader(header, bytes);
  // The 16-bit fields are little-endian: 0x1234 is written as 34 12, and 1428, which is 0x0594, as
  // 94 05.
  EXPECT_EQ(bytes, (std::vector<uint8_t>{1, 4, 0x34, 0x12, 0x94, 0x05, 40, 0, 16, 0}));
  EXPECT_EQ(ParseVirtioNetHeader(bytes), header);
  struct Case {
    const char* name;
    size_t at;
    uint8_t value;
  };
  // Each case overwrites one byte of the valid header, the flags at 0 or the type at 1. The value
  // 0x81 is the TCP over IPv4 type, 1, with the ECN bit 0x80 added.
  constexpr Case kRefused[] = {
      {"TCP with ECN", 1, 0x81},         {"UDP fragmentation", 1, 3}, {"unknown type", 1, 6},
      {"receive-coalescing flag", 0, 4}, {"unknown flag", 0, 0x80},
  };
  for (const Case& c : kRefused) {
    std::vector<uint8_t> spoiled = bytes;
    spoiled[c.at] = c.value;
    EXPECT_FALSE(ParseVirtioNetHeader(spoiled)) << c.name;
  }
  // Nine bytes are one short of the ten that the header takes.
  EXPECT_FALSE(ParseVirtioNetHeader(std::span(bytes).first(9)));
}

}  // namespace
}  // namespace kivovpn::platform
