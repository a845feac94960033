/*
 * Checks that an IPv4 address with a prefix length splits into address text and a dotted netmask.
 */
#include "windows/runner/service/network/ipv4_cidr.h"

#include <gtest/gtest.h>

#include <string>

namespace kivovpn::network {
namespace {

struct Case {
  std::string_view text;
  bool accepted;
  const char* netmask;
};
// A length of 9 sets the first octet and the top bit of the second, hence 255.128.0.0. The last
// row passes its length, 12, so that the view reaches past the NUL.
constexpr Case kCases[] = {
    {"10.8.0.2/24", true, "255.255.255.0"},
    {"10.8.0.2/0", true, "0.0.0.0"},
    {"10.8.0.2/32", true, "255.255.255.255"},
    {"10.8.0.2/9", true, "255.128.0.0"},
    {"10.8.0.2/33", false, ""},
    {"10.8.0.2/024", false, ""},
    {"/24", false, ""},
    {"10.8.0.2/", false, ""},
    {"10.8.0.2/24/1", false, ""},
    {"10.8.0.2", false, ""},
    {"10.8.0.2/2a", false, ""},
    {"10.8.0.2/+4", false, ""},
    {"010.008.000.002/24", false, ""},  // 15 characters, but not a dotted address inet_pton takes
    {"10.8.0.256/24", false, ""},
    {"fd00::2/64", false, ""},
    {std::string_view("10.8.0.2\0/24", 12), false, ""},
};

TEST(ParseIpv4Cidr, AcceptsOnlyADottedAddressAndAShortLength) {
  for (const auto& c : kCases) {
    // A marker value, so that a rejected input which still wrote to an output is caught.
    std::string address = "unchanged";
    std::string netmask = "unchanged";
    ASSERT_EQ(ParseIpv4Cidr(c.text, address, netmask), c.accepted) << c.text;
    if (c.accepted) {
      EXPECT_EQ(address, c.text.substr(0, c.text.find('/')));
      EXPECT_EQ(netmask, c.netmask) << c.text;
    } else {
      EXPECT_EQ(address, "unchanged");
      EXPECT_EQ(netmask, "unchanged");
    }
  }
}

}  // namespace
}  // namespace kivovpn::network
