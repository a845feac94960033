// Which adapters' servers are asked and in which order, the address filters and the limit.
#include "windows/runner/service/wireguard/dns_servers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "windows/runner/platform/network/ip_address_text.h"

namespace kivovpn::wireguard {
namespace {

// Checks how SelectDnsServers turns a list of adapters into the ordered list of servers to ask.
// Adapter() builds the input with one number as LUID and IPv4 index and that number plus 100 as
// IPv6 index, and Describe() flattens the output to text that shows address, scope and interface.
// The expected strings therefore reveal which index was chosen for each address family. The second
// argument of SelectDnsServers is the LUID of the protected tunnel.
DnsAdapter Adapter(uint32_t index, std::vector<std::string> servers, bool up = true,
                   bool loopback = false) {
  DnsAdapter adapter;
  adapter.luid = index;
  adapter.operationally_up = up;
  adapter.loopback = loopback;
  adapter.ipv4_interface_index = index;
  adapter.ipv6_interface_index = index + 100;  // unlike Linux, Windows may give them apart
  for (const auto& text : servers) adapter.servers.push_back(*platform::ParseIpAddress(text));
  return adapter;
}

// "address%scope@interface" for each server.
std::vector<std::string> Describe(const std::vector<DnsServer>& servers) {
  std::vector<std::string> out;
  for (const auto& s : servers) {
    EXPECT_EQ(s.address.port, 53);
    std::string text = platform::FormatIpAddress(s.address.address);
    // Only link-local servers are expected to carry a scope, as in fe80::1%105@105.
    if (s.address.scope_id != 0) text += "%" + std::to_string(s.address.scope_id);
    out.push_back(text + "@" + std::to_string(s.interface_index));
  }
  return out;
}

TEST(SelectDnsServers, TakesUsableServersOfAdaptersThatAreUpTheProtectedTunnelFirst) {
  const std::vector<DnsAdapter> adapters = {
      Adapter(1, {"127.0.0.53"}, true, true),  // loopback
      Adapter(2, {"192.0.2.53", "2001:db8::53"}),
      Adapter(3, {"198.51.100.1"}, false),  // down
      Adapter(4, {"0.0.0.0", "255.255.255.255", "224.0.0.251", "239.1.1.1", "192.0.2.54"}),
      Adapter(5, {"::", "ff02::fb", "fec0:0:0:ffff::1", "fec0:0:0:ffff::2", "fec0:0:0:ffff::3",
                  "fec0:0:0:ffff::4", "fe80::1"}),
      Adapter(6, {"192.0.2.53", "192.0.2.53", "10.9.0.1"}),  // a duplicate on one adapter
  };
  EXPECT_EQ(Describe(SelectDnsServers(adapters, 0)),
            (std::vector<std::string>{"192.0.2.53@2", "2001:db8::53@102", "192.0.2.54@4",
                                      "fec0:0:0:ffff::4@105", "fe80::1%105@105", "192.0.2.53@6",
                                      "10.9.0.1@6"}));
  // Adapter 6 moves to the front as a block, and the others keep their order.
  EXPECT_EQ(
      Describe(SelectDnsServers(adapters, 6)),
      (std::vector<std::string>{"192.0.2.53@6", "10.9.0.1@6", "192.0.2.53@2", "2001:db8::53@102",
                                "192.0.2.54@4", "fec0:0:0:ffff::4@105", "fe80::1%105@105"}));
  // A protected tunnel that is down adds nothing and moves nothing.
  EXPECT_EQ(SelectDnsServers(adapters, 3), SelectDnsServers(adapters, 0));
  EXPECT_EQ(SelectDnsServers(adapters, 77), SelectDnsServers(adapters, 0));
}

// The limit applies after the tunnel has been moved: its three servers come first, then three of
// adapter 7 and two of adapter 8.
TEST(SelectDnsServers, StopsAtEight) {
  std::vector<DnsAdapter> adapters = {Adapter(7, {"192.0.2.1", "192.0.2.2", "192.0.2.3"}),
                                      Adapter(8, {"192.0.2.4", "192.0.2.5", "192.0.2.6"}),
                                      Adapter(9, {"192.0.2.7", "192.0.2.8", "192.0.2.9"})};
  const auto servers = Describe(SelectDnsServers(adapters, 9));
  EXPECT_EQ(servers,
            (std::vector<std::string>{"192.0.2.7@9", "192.0.2.8@9", "192.0.2.9@9", "192.0.2.1@7",
                                      "192.0.2.2@7", "192.0.2.3@7", "192.0.2.4@8", "192.0.2.5@8"}));
}

}  // namespace
}  // namespace kivovpn::wireguard
