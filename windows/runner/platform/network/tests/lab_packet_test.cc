// The lab's packet summaries over hand-made IPv4 and IPv6 packets: ports, ICMP types, options,
// extension header chains, fragments, padding and cut or false headers.
#include "windows/runner/platform/network/testing/lab_packet.h"

#include <gtest/gtest.h>

#include <string>

#include "windows/runner/common/testing/hex.h"

namespace kivovpn::platform {
namespace {

using kivovpn::testing::FromHex;

// 198.18.1.2 -> 198.18.0.1 and 2001:db8:1::2 -> 2001:db8::1.
constexpr const char* kV4Addresses = "c6120102 c6120001";
constexpr const char* kV6Addresses =
    "20010db8000100000000000000000002 20010db8000000000000000000000001";

std::string V4(const std::string& front, const std::string& rest) {
  return front + kV4Addresses + rest;
}
std::string V6(const std::string& front, const std::string& rest) {
  return front + kV6Addresses + rest;
}

TEST(ReadLabPacket, SummarisesWhatTheHeadersHold) {
  std::string long_chain;
  for (int i = 0; i < 9; ++i) long_chain += " 3c00 000000000000";
  const struct {
    std::string hex;
    std::string described;  // empty: not readable
  } cases[] = {
      {V4("4500 001c 0000 0000 4011 0000", "9c40 0035 0008 0000"),
       "udp 198.18.1.2:40000 -> 198.18.0.1:53"},
      // Captured bytes cut after the ports still give them.
      {V4("4500 0028 0000 4000 4006 0000", "9c40 0355"), "tcp 198.18.1.2:40000 -> 198.18.0.1:853"},
      {V4("4500 001c 0000 0000 4001 0000", "0800 0000 0000 0000"),
       "icmp 198.18.1.2 -> 198.18.0.1 type 8"},
      // Options move the transport header.
      {V4("4600 0020 0000 0000 4011 0000", "01010101 9c40 0035 0008 0000"),
       "udp 198.18.1.2:40000 -> 198.18.0.1:53"},
      // A later fragment has no ports; link padding past the total length is not a header.
      {V4("4500 001c 0000 0001 4011 0000", "9c40 0035 0008 0000"), "udp 198.18.1.2 -> 198.18.0.1"},
      {V4("4500 0014 0000 0000 4011 0000", "9c40 0035"), "udp 198.18.1.2 -> 198.18.0.1"},
      {V4("4500 0014 0000 0000 402f 0000", ""), "proto 47 198.18.1.2 -> 198.18.0.1"},
      {V4("4400 001c 0000 0000 4011 0000", "9c40 0035"), ""},  // header under 20 bytes
      {V4("4f00 001c 0000 0000 4011 0000", "9c40 0035"), ""},  // header past the bytes
      {V4("4500 0010 0000 0000 4011 0000", "9c40 0035"), ""},  // total under the header
      {"4500 001c 0000 0000 4011 0000 c6120102", ""},
      {"", ""},
      {"5500 001c", ""},
      {V6("6000 0000 0008 1140", "9c40 0035 0008 0000"),
       "udp [2001:db8:1::2]:40000 -> [2001:db8::1]:53"},
      {V6("6000 0000 0004 3a40", "8000 0000"), "icmpv6 2001:db8:1::2 -> 2001:db8::1 type 128"},
      // Hop-by-hop, then a first fragment, then TCP.
      {V6("6000 0000 0014 0040", "2c00 000000000000 0600 0000 00000001 9c40 0355"),
       "tcp [2001:db8:1::2]:40000 -> [2001:db8::1]:853"},
      {V6("6000 0000 000c 2c40", "1100 0008 00000001 9c40 0035"),
       "udp 2001:db8:1::2 -> 2001:db8::1"},
      // A cut extension header, and a chain past the bound, stop the walk where they are.
      {V6("6000 0000 0008 0040", "1101 000000000000"), "proto 0 2001:db8:1::2 -> 2001:db8::1"},
      {V6("6000 0000 0048 3c40", long_chain), "proto 60 2001:db8:1::2 -> 2001:db8::1"},
      {"6000 0000 0008 1140 20010db8000100000000000000000002", ""},  // IPv6 header cut
  };
  for (const auto& c : cases) {
    const auto bytes = FromHex(c.hex);
    const auto packet = ReadLabPacket(bytes);
    EXPECT_EQ(packet ? Describe(*packet) : "", c.described) << c.hex;
  }
}

TEST(IsLinkHousekeeping, KeepsOnlyIpv6LinkTraffic) {
  const struct {
    LabPacket packet;
    bool housekeeping;
  } cases[] = {
      {{IpFamily::kIpv6, 17, "fe80::1", "2001:db8::1", 546, 547, 0}, true},
      {{IpFamily::kIpv6, 17, "febf::1", "2001:db8::1", 546, 547, 0}, true},
      {{IpFamily::kIpv6, 17, "fec0::1", "2001:db8::1", 546, 547, 0}, false},
      {{IpFamily::kIpv6, 58, "::", "ff02::1:ff00:2", 0, 0, 135}, true},
      {{IpFamily::kIpv6, 58, "2001:db8:1::2", "ff02::2", 0, 0, 133}, true},
      {{IpFamily::kIpv6, 58, "::", "ff02::16", 0, 0, 143}, true},
      {{IpFamily::kIpv6, 58, "2001:db8:1::2", "ff02::16", 0, 0, 130}, true},
      {{IpFamily::kIpv6, 58, "2001:db8:1::2", "2001:db8::1", 0, 0, 128}, false},
      {{IpFamily::kIpv6, 58, "2001:db8:1::2", "2001:db8::1", 0, 0, 138}, false},
      {{IpFamily::kIpv6, 17, "2001:db8:1::2", "2001:db8::1", 40000, 135, 0}, false},
      {{IpFamily::kIpv4, 1, "198.18.1.2", "198.18.0.1", 0, 0, 133}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsLinkHousekeeping(c.packet), c.housekeeping) << Describe(c.packet);
  }
}

}  // namespace
}  // namespace kivovpn::platform
