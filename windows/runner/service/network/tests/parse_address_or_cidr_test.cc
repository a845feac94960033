/*
 * Runs ParseAddressOrCidr over a table of texts, with and without a requested prefix, and compares
 * family, prefix length and address bytes. Without the request, what follows "/" is ignored and
 * the prefix length is 0; with it, that part must be plain digits within the family's limit of 32
 * or 128.
 */
#include "windows/runner/service/network/parse_address_or_cidr.h"

#include <gtest/gtest.h>

#include <string>

namespace kivovpn::network {
namespace {

using namespace std::string_literals;
using platform::IpFamily;

TEST(ParseAddressOrCidr, FollowsTheTextAndPrefixRules) {
  struct Case {
    std::string text;
    bool with_prefix;
    bool valid;
    IpFamily family;
    uint32_t prefix;
  };
  const Case kCases[] = {
      {"10.8.0.2", false, true, IpFamily::kIpv4, 0},
      {"10.8.0.2/24", false, true, IpFamily::kIpv4, 0},  // the prefix is not asked for
      {"10.8.0.2/garbage", false, true, IpFamily::kIpv4, 0},
      {"10.8.0.0/24", true, true, IpFamily::kIpv4, 24},
      {"10.8.0.0/0", true, true, IpFamily::kIpv4, 0},
      {"10.8.0.0/32", true, true, IpFamily::kIpv4, 32},
      {"10.8.0.0/33", true, false, IpFamily::kIpv4, 0},
      {"fd00::/128", true, true, IpFamily::kIpv6, 128},
      {"fd00::/0128", true, true, IpFamily::kIpv6, 128},  // digit by digit
      {"fd00::/129", true, false, IpFamily::kIpv6, 0},
      {"fd00::/99999999999999999999", true, false, IpFamily::kIpv6, 0},  // stops above 128
      {"10.8.0.2", true, false, IpFamily::kIpv4, 0},   // no "/"
      {"10.8.0.2/", true, false, IpFamily::kIpv4, 0},  // nothing after it
      {"10.8.0.0/2a", true, false, IpFamily::kIpv4, 0},
      {"10.8.0.0/-1", true, false, IpFamily::kIpv4, 0},
      {"10.8.0.0/ 24", true, false, IpFamily::kIpv4, 0},
      {"10.8.0.0/24/1", true, false, IpFamily::kIpv4, 0},
      {"10.8.0.256", false, false, IpFamily::kIpv4, 0},
      {"fe80::1%1", false, false, IpFamily::kIpv6, 0},
      {" 10.8.0.2", false, false, IpFamily::kIpv4, 0},
      {"/24", true, false, IpFamily::kIpv4, 0},
      {"", false, false, IpFamily::kIpv4, 0},
      {"10.8.0.2\0"s, false, false, IpFamily::kIpv4, 0},
      {"10.8.0.2/" + std::string(119, '1'), false, true, IpFamily::kIpv4, 0},  // 128 characters
      {"10.8.0.2/" + std::string(120, '1'), false, false, IpFamily::kIpv4, 0},  // 129
  };
  for (const auto& c : kCases) {
    const auto parsed = ParseAddressOrCidr(c.text, c.with_prefix);
    // Stops at a mismatch; for an invalid row, family and prefix are not looked at.
    ASSERT_EQ(parsed.has_value(), c.valid) << c.text << " prefix " << c.with_prefix;
    if (!parsed) continue;
    EXPECT_EQ(parsed->address.family, c.family) << c.text;
    EXPECT_EQ(parsed->prefix_length, c.prefix) << c.text;
  }
}

TEST(ParseAddressOrCidr, PutsIpv4InTheFirstFourBytes) {
  const auto v4 = ParseAddressOrCidr("192.0.2.1/24", true);
  ASSERT_TRUE(v4);
  // The remaining twelve elements are zero, so comparing the whole array also checks the padding
  // after an IPv4 address.
  const std::array<uint8_t, 16> v4_bytes{192, 0, 2, 1};
  EXPECT_EQ(v4->address.bytes, v4_bytes);
  const auto v6 = ParseAddressOrCidr("2001:db8::1", false);
  ASSERT_TRUE(v6);
  const std::array<uint8_t, 16> v6_bytes{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  EXPECT_EQ(v6->address.bytes, v6_bytes);
}

}  // namespace
}  // namespace kivovpn::network
