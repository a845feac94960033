/*
 * Checks the record that BuildTunBuilderCapture makes from a profile and the server's pushed
 * options. SubnetPush supplies a complete, usable push, and each test changes the profile or a
 * copy of that push before building. The first test follows addresses, redirect flags, routes and
 * DNS into the record, the second covers IPv6 blocking and the default topology, and the third
 * feeds in addressing that must be refused with a message.
 */
#include "windows/runner/ovpn/client/tun_builder_capture.h"

#include <gtest/gtest.h>

namespace kivovpn::ovpn {
namespace {

PushOptions SubnetPush() {
  PushOptions pushed;
  pushed.topology = Topology::kSubnet;
  pushed.ifconfig = PushedIfconfig{"10.8.0.2", "255.255.255.0"};
  pushed.route_gateway = "10.8.0.1";
  pushed.ifconfig_ipv6 = PushedIfconfigIpv6{"fd00::2", 64, "fd00::1"};
  pushed.routes.push_back(PushedRoute{"192.168.50.0", "255.255.255.0", std::nullopt, 7});
  // remote_host is a keyword, not an address; the builder replaces it with the remote address
  // passed to it.
  pushed.routes.push_back(PushedRoute{"remote_host", "255.255.255.255", std::nullopt, {}});
  pushed.dns_servers = {"10.8.0.1"};
  pushed.search_domains = {"corp.example"};
  pushed.redirect_gateway = RedirectGateway{.def1 = true};
  return pushed;
}

TEST(BuildTunBuilderCapture, RecordsTheSubnetAddressRoutesAndDns) {
  Profile profile;
  profile.dns_servers = {"9.9.9.9"};
  // def1 is set on both sides and block_local only here, so the merged flags must show both.
  profile.redirect_gateway = RedirectGateway{.def1 = true, .block_local = true};
  TunBuilderCapture capture;
  std::string error;
  ASSERT_TRUE(BuildTunBuilderCapture(profile, SubnetPush(), "198.18.2.2", capture, error)) << error;
  // The IPv4 address goes in first and gets index 0, the IPv6 one follows at index 1. The
  // assertion also guards the indexing below.
  ASSERT_EQ(capture.tunnel_address_index_ipv4, 0);
  EXPECT_EQ(capture.tunnel_addresses[0].address, "10.8.0.2");
  EXPECT_EQ(capture.tunnel_addresses[0].prefix_length, 24u);
  EXPECT_EQ(capture.tunnel_addresses[0].gateway, "10.8.0.1");
  ASSERT_EQ(capture.tunnel_address_index_ipv6, 1);
  EXPECT_EQ(capture.tunnel_addresses[1].prefix_length, 64u);
  EXPECT_TRUE(capture.reroute_gw.ipv4);
  EXPECT_FALSE(capture.reroute_gw.ipv6);
  // The mask picks out three bits: def1 and block-local must be set and local must be clear. Other
  // bits that are also set, such as kRedirectEnable, are left out of the comparison.
  EXPECT_EQ(capture.reroute_gw.flags & (kRedirectDef1 | kRedirectBlockLocal | kRedirectLocal),
            kRedirectDef1 | kRedirectBlockLocal);
  ASSERT_EQ(capture.add_routes.size(), 2u);
  EXPECT_EQ(capture.add_routes[0].address, "192.168.50.0");
  EXPECT_EQ(capture.add_routes[0].prefix_length, 24u);
  EXPECT_EQ(capture.add_routes[0].metric, 7);
  EXPECT_EQ(capture.add_routes[1].address, "198.18.2.2");  // remote_host resolved
  EXPECT_EQ(capture.add_routes[1].prefix_length, 32u);
  EXPECT_TRUE(capture.dns_options.from_dhcp_options);
  ASSERT_EQ(capture.dns_options.servers.count(0), 1u);
  const DnsServer& dns = capture.dns_options.servers.at(0);
  ASSERT_EQ(dns.addresses.size(), 2u);
  // The profile's own server comes before the pushed one.
  EXPECT_EQ(dns.addresses[0].address, "9.9.9.9");
  EXPECT_EQ(dns.addresses[1].address, "10.8.0.1");
  EXPECT_EQ(capture.dns_options.search_domains, (std::vector<std::string>{"corp.example"}));
}

TEST(BuildTunBuilderCapture, BlockIpv6DropsTheIpv6AddressAndNet30UsesThePeer) {
  Profile profile;
  profile.block_ipv6 = true;
  PushOptions pushed = SubnetPush();
  pushed.topology.reset();  // the server's default, net30
  pushed.ifconfig = PushedIfconfig{"10.8.0.6", "10.8.0.5"};
  TunBuilderCapture capture;
  std::string error;
  ASSERT_TRUE(BuildTunBuilderCapture(profile, pushed, "198.18.2.2", capture, error)) << error;
  EXPECT_TRUE(capture.block_ipv6);
  // The push still holds fd00::2, but with IPv6 blocked no address is added and the index keeps
  // its "none" value of -1.
  EXPECT_EQ(capture.tunnel_address_index_ipv6, -1);
  ASSERT_EQ(capture.tunnel_addresses.size(), 1u);
  EXPECT_EQ(capture.tunnel_addresses[0].prefix_length, 30u);
  EXPECT_TRUE(capture.tunnel_addresses[0].net30);
  // In net30 the second ifconfig value is the peer's address, not a netmask, and it becomes the
  // gateway.
  EXPECT_EQ(capture.tunnel_addresses[0].gateway, "10.8.0.5");
}

TEST(BuildTunBuilderCapture, RefusesUnusableAddressing) {
  struct Case {
    const char* what;
    void (*change)(PushOptions&);
  };
  const Case cases[] = {
      {"no ifconfig", [](PushOptions& p) { p.ifconfig.reset(); }},
      {"netmask with a hole", [](PushOptions& p) { p.ifconfig->remote_or_mask = "255.0.255.0"; }},
      {"route to a name", [](PushOptions& p) { p.routes[0].network = "intranet"; }},
      {"route netmask", [](PushOptions& p) { p.routes[0].netmask = "0.255.0.0"; }},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case, so one change cannot cause the refusal of the next.
    PushOptions pushed = SubnetPush();
    c.change(pushed);
    TunBuilderCapture capture;
    std::string error;
    EXPECT_FALSE(BuildTunBuilderCapture(Profile{}, pushed, "198.18.2.2", capture, error)) << c.what;
    EXPECT_FALSE(error.empty()) << c.what;
  }
}

}  // namespace
}  // namespace kivovpn::ovpn
