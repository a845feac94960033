#include "windows/runner/service/wireguard/tunnel_route_placement.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "windows/runner/platform/network/ip_address_text.h"
#include "windows/runner/service/wireguard/tunnel_configuration.h"

namespace kivovpn::wireguard {
namespace {

platform::IpPrefix Prefix(std::string_view text) {
  const size_t slash = text.find('/');
  const auto address = platform::ParseIpAddress(text.substr(0, slash));
  EXPECT_TRUE(address) << text;
  const int length = std::stoi(std::string(text.substr(slash + 1)));
  return NetworkOf({address.value_or(platform::IpAddress{}), static_cast<uint8_t>(length)});
}

struct Case {
  std::string_view allowed;
  std::string_view endpoint;
  bool own_table;
};

constexpr Case kCases[] = {
    // The kill switch on: the default routes, whatever the endpoint's family.
    {"0.0.0.0/0", "198.18.2.2", true},
    {"::/0", "198.18.2.2", true},
    {"0.0.0.0/0", "2001:db8:2::2", true},
    // The kill switch off: both halves of each family, as the default route they stand for.
    {"128.0.0.0/1", "198.18.2.2", true},
    {"0.0.0.0/1", "198.18.2.2", true},
    {"::/1", "198.18.2.2", true},
    {"8000::/1", "198.18.2.2", true},
    {"::/1", "2001:db8:2::2", true},
    {"8000::/1", "2001:db8:2::2", true},
    // A narrower range is main's own unless the endpoint is in it, up to a host route to it.
    {"10.77.0.0/24", "198.18.2.2", false},
    {"192.0.0.0/2", "198.18.2.2", true},
    {"0.0.0.0/2", "198.18.2.2", false},
    {"198.18.0.0/15", "198.18.2.2", true},
    {"198.18.2.2/32", "198.18.2.2", true},
    {"198.18.2.3/32", "198.18.2.2", false},
    {"2001:db8:2::/64", "2001:db8:2::2", true},
    {"2001:db8:3::/64", "2001:db8:2::2", false},
    {"2001:db8::/32", "198.18.2.2", false},
    // An IPv4-mapped address is no IPv4 range's.
    {"::ffff:0:0/96", "198.18.2.2", false},
};

TEST(TunnelRouteTableFor, KeepsEveryRouteTheDevicesPacketsWouldTakeOutOfTheMainTable) {
  for (const Case& c : kCases) {
    const auto endpoint = platform::ParseIpAddress(c.endpoint);
    ASSERT_TRUE(endpoint) << c.endpoint;
    EXPECT_EQ(TunnelRouteTableFor(Prefix(c.allowed), *endpoint),
              c.own_table ? platform::kTunnelRouteTable : platform::kMainRouteTable)
        << c.allowed << " with the endpoint " << c.endpoint;
  }
}

}  // namespace
}  // namespace kivovpn::wireguard
