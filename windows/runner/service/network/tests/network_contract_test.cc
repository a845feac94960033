// The network contract a connect request fixes, and the pushed settings described and checked
// against it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "windows/runner/service/network/command_control.h"
#include "windows/runner/service/network/network_contract.h"

namespace kivovpn::network {
namespace {

using Texts = std::vector<std::string>;

TEST(NetworkContract, BuildsOnlyFromOneAddressPerFamilyAndIpv4Servers) {
  CommandControl control;
  ASSERT_TRUE(BuildNetworkContract({"10.8.0.2/24"}, Ipv6Tunnel::kDisabled, {"10.8.0.1"}, &control));
  EXPECT_TRUE(control.contract_recorded);
  EXPECT_EQ(control.expected.addresses, Texts{"10.8.0.2"});
  EXPECT_EQ(control.expected_prefix_lengths, std::vector<uint32_t>{24});
  EXPECT_EQ(control.expected.routes, (Texts{"0.0.0.0/1", "128.0.0.0/1"}));
  EXPECT_EQ(control.expected.dns_servers, Texts{"10.8.0.1"});

  CommandControl dual;
  // With IPv6 enabled the IPv4 prefix comes first and the IPv6 one second. Text is made canonical
  // before it is stored, and ::/1 with 8000::/1 adds the halves for IPv6.
  ASSERT_TRUE(BuildNetworkContract({"10.8.0.2/24", "FD00:8::0002/64"}, Ipv6Tunnel::kEnabled,
                                   {"10.8.0.1", "10.8.0.9"}, &dual));
  EXPECT_EQ(dual.expected.addresses, (Texts{"10.8.0.2", "fd00:8::2"}));
  EXPECT_EQ(dual.expected_prefix_lengths, (std::vector<uint32_t>{24, 64}));
  EXPECT_EQ(dual.expected.routes, (Texts{"0.0.0.0/1", "128.0.0.0/1", "::/1", "8000::/1"}));

  struct Case {
    const char* what;
    Texts addresses;
    Ipv6Tunnel ipv6;
    Texts servers;
  };
  // The number of addresses has to agree with the IPv6 setting in both directions. The last row
  // holds two valid prefixes and fails by their order alone.
  const Case refused[] = {
      {"IPv6 with one address", {"10.8.0.2/24"}, Ipv6Tunnel::kEnabled, {"10.8.0.1"}},
      {"two addresses without IPv6",
       {"10.8.0.2/24", "fd00:8::2/64"},
       Ipv6Tunnel::kDisabled,
       {"10.8.0.1"}},
      {"no DNS server", {"10.8.0.2/24"}, Ipv6Tunnel::kDisabled, {}},
      {"IPv6 DNS server", {"10.8.0.2/24"}, Ipv6Tunnel::kDisabled, {"fd00:8::1"}},
      {"no prefix length", {"10.8.0.2"}, Ipv6Tunnel::kDisabled, {"10.8.0.1"}},
      {"families swapped", {"fd00:8::2/64", "10.8.0.2/24"}, Ipv6Tunnel::kEnabled, {"10.8.0.1"}},
  };
  for (const auto& c : refused) {
    // A fresh control for each row shows that a refused build writes nothing. A half-filled
    // contract could otherwise be taken for a recorded one by a later check.
    CommandControl untouched;
    EXPECT_FALSE(BuildNetworkContract(c.addresses, c.ipv6, c.servers, &untouched)) << c.what;
    EXPECT_FALSE(untouched.contract_recorded) << c.what;
    EXPECT_TRUE(untouched.expected.addresses.empty()) << c.what;
  }
  // The values are valid here, so the missing control alone makes this false.
  EXPECT_FALSE(BuildNetworkContract({"10.8.0.2/24"}, Ipv6Tunnel::kDisabled, {"10.8.0.1"}, nullptr));
}

TEST(NetworkContract, PushedSettingsAreCheckedAgainstIt) {
  ovpn::TunBuilderCapture pull;
  pull.tunnel_addresses = {{"10.8.0.2", 24, "10.8.0.1", false, false, -1},
                           {"fd00:8::2", 64, "fd00:8::1", true, false, -1}};
  // These are positions in tunnel_addresses, so they have to follow the order of the entries
  // above.
  pull.tunnel_address_index_ipv4 = 0;
  pull.tunnel_address_index_ipv6 = 1;
  pull.reroute_gw = {true, true, ovpn::kRedirectEnable};
  pull.dns_options.servers[3] = {{{"10.8.0.1", 0}, {"fd00:8::1", 0}, {"bogus", 0}}, {}, {}, {}};
  pull.dns_options.servers[7] = {{{"10.8.0.99", 0}}, {}, {}, {}};

  const NetworkLists described = DescribePulledNetwork(pull);
  EXPECT_EQ(described.addresses, (Texts{"10.8.0.2", "fd00:8::2"}));
  EXPECT_EQ(described.routes, (Texts{"0.0.0.0/1", "128.0.0.0/1", "::/1", "8000::/1"}));
  EXPECT_EQ(described.dns_servers, (Texts{"10.8.0.1", "fd00:8::1", "UNSPEC"}));
  EXPECT_EQ(CollectTunnelPrefixLengths(pull), (std::vector<uint32_t>{24, 64}));
  auto blocked = pull;
  // Blocking IPv6 takes that family out of the addresses, routes, servers and lengths, although
  // the capture still holds it. "UNSPEC" has no family and stays.
  blocked.block_ipv6 = true;
  EXPECT_EQ(DescribePulledNetwork(blocked).addresses, Texts{"10.8.0.2"});
  EXPECT_EQ(DescribePulledNetwork(blocked).routes, (Texts{"0.0.0.0/1", "128.0.0.0/1"}));
  EXPECT_EQ(DescribePulledNetwork(blocked).dns_servers, (Texts{"10.8.0.1", "UNSPEC"}));
  EXPECT_EQ(CollectTunnelPrefixLengths(blocked), std::vector<uint32_t>{24});

  // No control bound: every bit but the adapter's, and nothing to record into.
  EXPECT_FALSE(CheckPulledNetworkContract(blocked));

  CommandControl control;
  // The contract is made with /20 while the pushed address has /24, so the check below passes only
  // because lengths are tested for range and not for equality.
  ASSERT_TRUE(BuildNetworkContract({"10.8.0.2/20"}, Ipv6Tunnel::kDisabled, {"10.8.0.1"}, &control));
  const ScopedCommandControl bound(&control);
  // Drops "bogus", which would otherwise be described as "UNSPEC" and fail the DNS comparison. The
  // IPv6 server may stay, since block_ipv6 already leaves it out.
  blocked.dns_options.servers[3].addresses.pop_back();
  // Another prefix length in range passes.
  EXPECT_TRUE(CheckPulledNetworkContract(blocked));
  EXPECT_EQ(control.first_failure_kind.load(), 0u);

  struct Case {
    const char* what;
    void (*change)(ovpn::TunBuilderCapture&);
    uint32_t mask;
    NetworkCommandKind kind;
  };
  const Case mismatches[] = {
      {"address", [](ovpn::TunBuilderCapture& p) { p.tunnel_addresses[0].address = "10.8.0.3"; },
       kNetworkCheckAddresses, NetworkCommandKind::kPostconditionAddress},
      {"address with a NUL",
       [](ovpn::TunBuilderCapture& p) {
         p.tunnel_addresses[0].address = std::string("10.8.0.2\0x", 10);
       },
       kNetworkCheckAddresses, NetworkCommandKind::kPostconditionAddress},
      {"route", [](ovpn::TunBuilderCapture& p) { p.reroute_gw.ipv4 = false; }, kNetworkCheckRoutes,
       NetworkCommandKind::kPostconditionRoute},
      {"DNS", [](ovpn::TunBuilderCapture& p) { p.dns_options.servers.erase(3); }, kNetworkCheckDns,
       NetworkCommandKind::kPostconditionDns},
  };
  for (const auto& c : mismatches) {
    // The control is shared by all rows, so the record is cleared first. A kind left by an earlier
    // row could otherwise be read as the result of this one.
    control.first_failure_kind = 0;
    control.first_failure_code = 0;
    // Each row changes its own copy, so that the mismatches do not add up.
    auto changed = blocked;
    c.change(changed);
    EXPECT_FALSE(CheckPulledNetworkContract(changed)) << c.what;
    EXPECT_EQ(control.network_check_mask.load(), c.mask) << c.what;
    EXPECT_EQ(control.first_failure_kind.load(), static_cast<uint32_t>(c.kind)) << c.what;
    EXPECT_EQ(control.first_failure_code.load(), kNetworkMismatchCode) << c.what;
  }
}

}  // namespace
}  // namespace kivovpn::network
