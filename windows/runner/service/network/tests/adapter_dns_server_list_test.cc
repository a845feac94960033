/*
 * Feeds server lists to the builder of the adapter's DNS list and compares the outcome as text. An
 * accepted list is formatted and joined, so one row checks order, repeats and spelling together; a
 * refused one must give the fixed error text.
 */
#include "windows/runner/service/network/adapter_dns_server_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "windows/runner/platform/network/ip_address_text.h"

namespace kivovpn::network {
namespace {

using namespace std::string_literals;

TEST(BuildAdapterDnsServers, ChecksEveryServerDropsRepeatsAndIpv6WhenAsked) {
  struct Case {
    std::vector<std::string> servers;
    Ipv6DnsServers ipv6;
    std::optional<std::string> canonical;  // joined with " "; empty when refused
  };
  // Repeats are found by address, not by spelling: FD00:0::53 and fd00::53 are the same address,
  // so one remains, in the first place. The s suffix keeps the zero byte in the string, which
  // makes that text no address.
  const Case kCases[] = {
      {{"10.8.0.1", "10.8.0.2", "10.8.0.3"}, Ipv6DnsServers::kKept, "10.8.0.1 10.8.0.2 10.8.0.3"},
      {{"10.8.0.1", "10.8.0.1", "fd00::53"}, Ipv6DnsServers::kKept, "10.8.0.1 fd00::53"},
      {{"FD00:0::53", "fd00::53", "10.8.0.1"}, Ipv6DnsServers::kKept, "fd00::53 10.8.0.1"},
      {{"fd00::53", "10.8.0.1"}, Ipv6DnsServers::kLeftOut, "10.8.0.1"},
      {{}, Ipv6DnsServers::kKept, ""},
      {{"10.8.0.1", "resolver"}, Ipv6DnsServers::kKept, std::nullopt},
      {{"10.8.0.1\0"s}, Ipv6DnsServers::kKept, std::nullopt},
      {{"10.8.0.256"}, Ipv6DnsServers::kKept, std::nullopt},
      // Checked before IPv6 servers are dropped, as every server must be an address.
      {{"fd00::zz"}, Ipv6DnsServers::kLeftOut, std::nullopt},
  };
  for (const auto& c : kCases) {
    std::string error;
    const auto list = BuildAdapterDnsServers(c.servers, c.ipv6, error);
    // No servers at all is an accepted list with an empty text, not a refusal.
    ASSERT_EQ(list.has_value(), c.canonical.has_value()) << ::testing::PrintToString(c.servers);
    if (!list) {
      EXPECT_EQ(error, kInvalidAdapterDnsAddressText);
      continue;
    }
    std::string joined;
    for (const auto& server : *list) {
      joined += (joined.empty() ? "" : " ") + platform::FormatIpAddress(server);
    }
    EXPECT_EQ(joined, *c.canonical);
  }
}

}  // namespace
}  // namespace kivovpn::network
