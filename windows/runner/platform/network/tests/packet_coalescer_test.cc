/*
 * Checks how many leading packets CoalesceRun joins into one large packet, and what header it
 * gives them. Flow describes a run of packets, Build turns it into bytes with views on them, and
 * Join puts together the large packet from the run's headers and the payloads. Joined packets are
 * then cut again by PacketSegmenter and must match the input byte for byte. The other tests change
 * one thing at a time and compare the length of the run.
 */
#include "windows/runner/platform/network/packet_coalescer.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <vector>

#include "windows/runner/platform/network/packet_segmenter.h"
#include "windows/runner/platform/network/testing/lab_ip_packet.h"

namespace kivovpn::platform {
namespace {

// A flow's consecutive packets: `count` of `size` payload bytes, the last `last` bytes.
std::vector<LabIpPacketFields> Flow(bool ipv6, uint8_t protocol, size_t count, size_t size,
                                    size_t last) {
  std::vector<LabIpPacketFields> fields_list(count);
  // The start is 4096 below 2^32. With 1388-byte payloads the third packet crosses the wrap and
  // the fourth starts at 68.
  uint32_t sequence = 0xfffff000;  // wraps inside the run
  for (size_t i = 0; i < count; ++i) {
    LabIpPacketFields& s = fields_list[i];
    s.ipv6 = ipv6;
    s.protocol = protocol;
    // The id wraps too: 0xfffe, 0xffff, then 0.
    s.id = static_cast<uint16_t>(0xfffe + i);
    s.sequence = sequence;
    // Two no-ops and a timestamp option, 12 bytes in all, make the TCP header 32 bytes long.
    s.tcp_options = {1, 1, 8, 10, 0, 0, 0, 7, 0, 0, 0, 9};
    s.payload.resize(i + 1 == count ? last : size);
    // The pattern starts at a different value in each neighbouring packet, so swapped or shifted
    // payloads do not compare equal.
    for (size_t b = 0; b < s.payload.size(); ++b) s.payload[b] = static_cast<uint8_t>(i * 31 + b);
    sequence += static_cast<uint32_t>(s.payload.size());
  }
  return fields_list;
}

// The views point into the bytes that packets owns. Changing a byte in place shows through them,
// but resizing a packet can leave its view dangling, and the views in a copy of this struct still
// point at the original.
struct Built {
  std::vector<std::vector<uint8_t>> packets;
  std::vector<std::span<const uint8_t>> views;
};

Built Build(const std::vector<LabIpPacketFields>& fields_list) {
  Built built;
  for (const LabIpPacketFields& s : fields_list) built.packets.push_back(BuildLabIpPacket(s));
  for (const auto& p : built.packets) built.views.emplace_back(p);
  return built;
}

// The large packet a run makes, as the kernel receives it.
std::vector<uint8_t> Join(const CoalescedRun& run, std::span<const uint8_t> headers,
                          std::span<const std::span<const uint8_t>> packets) {
  // The headers come once, from the run's own buffer. Each packet then adds only what follows its
  // first header_size bytes, so all packets of a run must have headers of the same length.
  std::vector<uint8_t> joined(headers.begin(),
                              headers.begin() + static_cast<long>(run.header_size));
  for (size_t i = 0; i < run.count; ++i) {
    joined.insert(joined.end(), packets[i].begin() + static_cast<long>(run.header_size),
                  packets[i].end());
  }
  return joined;
}

TEST(CoalesceRun, JoinsAFlowSoThatCuttingItGivesThePacketsBack) {
  struct Case {
    const char* name;
    bool ipv6;
    uint8_t protocol;
    size_t count;
    size_t size;
    size_t last;
  };
  constexpr Case kCases[] = {
      {"tcp4 with a short last", false, 6, 5, 1388, 100},
      {"tcp4 all full", false, 6, 3, 1388, 1388},
      {"tcp6", true, 6, 4, 1368, 7},
      {"udp4", false, 17, 6, 1400, 1400},
      {"udp6 with a short last", true, 17, 3, 1200, 1},
  };
  for (const Case& c : kCases) {
    Built built = Build(Flow(c.ipv6, c.protocol, c.count, c.size, c.last));
    std::array<uint8_t, kMaxCoalescedHeaderSize> headers{};
    const CoalescedRun run = CoalesceRun(built.views, UdpCoalescing::kOn, headers);
    ASSERT_EQ(run.count, c.count) << c.name;
    const size_t ip = c.ipv6 ? 40 : 20;
    EXPECT_EQ(run.header.flags, kVirtioNeedsChecksum) << c.name;
    EXPECT_EQ(run.header.gso_type, c.protocol == 17 ? VirtioGso::kUdpL4
                                   : c.ipv6         ? VirtioGso::kTcpV6
                                                    : VirtioGso::kTcpV4)
        << c.name;
    // The segment size is that of the full packets, even where the last one is shorter.
    EXPECT_EQ(run.header.gso_size, c.size) << c.name;
    EXPECT_EQ(run.header.checksum_start, ip) << c.name;
    EXPECT_EQ(run.header.header_length, run.header_size) << c.name;
    std::vector<uint8_t> joined = Join(run, headers, built.views);
    // The field holds the pseudo-header sum: completing it must give a valid whole.
    std::vector<uint8_t> completed = joined;
    // Without a segmentation type the joined packet is completed as one whole. This works on
    // copies, because the segmenter below needs the run's header and the partial sum as they were.
    VirtioNetHeader single = run.header;
    single.gso_type = VirtioGso::kNone;
    ASSERT_TRUE(CompletePacketChecksum(single, completed)) << c.name;
    EXPECT_TRUE(LabChecksumsValid(completed)) << c.name;
    // Cut again, the packets come back byte for byte.
    PacketSegmenter segmenter;
    ASSERT_TRUE(segmenter.Start(run.header, joined)) << c.name;
    std::vector<uint8_t> out(2048);
    for (size_t i = 0; i < c.count; ++i) {
      const size_t size = segmenter.Next(out);
      EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + static_cast<long>(size)),
                built.packets[i])
          << c.name << " packet " << i;
    }
    // Exactly as many packets come out as went in, with none left over.
    EXPECT_EQ(segmenter.remaining(), 0u) << c.name;
  }
}

TEST(CoalesceRun, StopsWhereThePacketsNoLongerBelongTogether) {
  struct Case {
    const char* name;
    std::function<void(std::vector<LabIpPacketFields>&)> change;  // of five full TCP segments
    size_t count;
  };
  // The count is the length of the run from the first packet. A packet that differs is left out,
  // so a FIN on the third gives 2. One that may only end a run is still taken in: a push on the
  // third gives 3, and a short second packet gives 2.
  const Case cases[] = {
      {"nothing changed", [](auto&) {}, 5},
      {"another port", [](auto& s) { s[2].source_port = 1; }, 2},
      {"a sequence gap", [](auto& s) { s[2].sequence += 1; }, 2},
      {"another acknowledgement", [](auto& s) { s[3].acknowledgement += 1; }, 3},
      {"another window", [](auto& s) { s[1].window = 7; }, 1},
      {"other options", [](auto& s) { s[2].tcp_options[11] = 1; }, 2},
      {"another time to live", [](auto& s) { s[2].ttl = 3; }, 2},
      {"a FIN", [](auto& s) { s[2].tcp_flags |= 0x01; }, 2},
      {"a SYN first", [](auto& s) { s[0].tcp_flags |= 0x02; }, 1},
      {"a RST", [](auto& s) { s[1].tcp_flags = 0x04; }, 1},
      {"an URG", [](auto& s) { s[1].tcp_flags |= 0x20; }, 1},
      {"a CWR after the first", [](auto& s) { s[1].tcp_flags |= 0x80; }, 1},
      {"a CWR first", [](auto& s) { s[0].tcp_flags |= 0x80; }, 1},
      {"a push in the middle ends it", [](auto& s) { s[2].tcp_flags |= 0x08; }, 3},
      {"a push first", [](auto& s) { s[0].tcp_flags |= 0x08; }, 1},
      {"a larger packet", [](auto& s) { s[3].payload.push_back(1); }, 3},
      {"a short packet ends it", [](auto& s) { s[1].payload.pop_back(); }, 2},
      {"another family", [](auto& s) { s[2].ipv6 = true; }, 2},
      {"UDP after TCP", [](auto& s) { s[1].protocol = 17; }, 1},
      {"an ACK without data", [](auto& s) { s[0].payload.clear(); }, 1},
  };
  for (const Case& c : cases) {
    std::vector<LabIpPacketFields> fields_list = Flow(false, 6, 5, 1000, 1000);
    // The fields change before the packets are built, so the checksums are made for the changed
    // values and do not themselves end the run.
    c.change(fields_list);
    Built built = Build(fields_list);
    std::array<uint8_t, kMaxCoalescedHeaderSize> headers{};
    EXPECT_EQ(CoalesceRun(built.views, UdpCoalescing::kOn, headers).count, c.count) << c.name;
  }
}

TEST(CoalesceRun, JoinsNothingItCannotVouchFor) {
  std::array<uint8_t, kMaxCoalescedHeaderSize> headers{};
  struct Case {
    const char* name;
    size_t at;  // byte of the third packet that is flipped
  };
  // Offsets count from the start of the IPv4 packet. Its header is 20 bytes, so the TCP checksum
  // is at 20 + 16 = 36, and byte 100 lies in the payload, past the 52 bytes of headers.
  constexpr Case kCases[] = {
      {"bad IPv4 header checksum", 10},
      {"bad TCP checksum", 36},
      {"bad payload", 100},
      {"a fragment", 6},
      {"total length", 3},
  };
  for (const Case& c : kCases) {
    Built built = Build(Flow(false, 6, 5, 1000, 1000));
    // Flipped after building, so no checksum is made anew. The first two packets are intact and
    // still join.
    built.packets[2][c.at] ^= 0x21;
    EXPECT_EQ(CoalesceRun(built.views, UdpCoalescing::kOn, headers).count, 2u) << c.name;
  }
  // A bad first packet goes alone, so the kernel drops it as it would without offloads.
  Built bad_first = Build(Flow(true, 17, 3, 1000, 1000));
  // Byte 60 is payload, after 40 bytes of IPv6 and 8 of UDP header.
  bad_first.packets[0][60] ^= 1;
  const CoalescedRun alone = CoalesceRun(bad_first.views, UdpCoalescing::kOn, headers);
  EXPECT_EQ(alone.count, 1u);
  EXPECT_EQ(alone.header_size, 0u);
  EXPECT_EQ(alone.header, VirtioNetHeader{});
  // UDP is joined only where the device takes UDP segmentation.
  Built udp = Build(Flow(false, 17, 3, 1000, 1000));
  EXPECT_EQ(CoalesceRun(udp.views, UdpCoalescing::kOff, headers).count, 1u);
  // Runs end at the kernel's segment limit and at the largest IP packet.
  Built many = Build(Flow(false, 17, 70, 10, 10));
  // Seventy payloads of 10 bytes are far below the largest IP packet, so the packet limit is what
  // ends this run.
  EXPECT_EQ(CoalesceRun(many.views, UdpCoalescing::kOn, headers).count, kMaxCoalescedPackets);
  Built large = Build(Flow(false, 6, 60, 1400, 1400));
  const CoalescedRun capped = CoalesceRun(large.views, UdpCoalescing::kOn, headers);
  // The headers take 20 + 32 = 52 bytes, leaving 65483, which holds 46 payloads of 1400. A 47th
  // would make 65852 bytes.
  EXPECT_EQ(capped.count, (65535 - 52) / 1400);
  // Not an IP packet at all, and nothing.
  const std::vector<uint8_t> junk = {0x45, 1, 2};
  const std::span<const uint8_t> junk_view[] = {junk, junk};
  // Unreadable input still counts as a run of one, so a loop that advances by the count moves past
  // it. Only an empty list gives 0.
  EXPECT_EQ(CoalesceRun(junk_view, UdpCoalescing::kOn, headers).count, 1u);
  EXPECT_EQ(CoalesceRun({}, UdpCoalescing::kOn, headers).count, 0u);
}

}  // namespace
}  // namespace kivovpn::platform
