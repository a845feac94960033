/*
 * Covers the checks that set wanted network state against observed state: prefix text is turned
 * into an address and a length, expected and observed lists are compared into a bit mask, a
 * recorded contract is compared with what was seen, and route tuples are turned into actions. The
 * table tests stream their input into the failure message so a bad row can be found. Only the
 * route actions need a run-time context: they collect in a create list and a remove list, and run
 * while a CommandControl is bound, which carries cancellation and the first failure.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/network/ip_address_text.h"
#include "windows/runner/service/network/canonical_prefix.h"
#include "windows/runner/service/network/command_control.h"
#include "windows/runner/service/network/network_state_compare.h"
#include "windows/runner/service/network/owned_route.h"

namespace kivovpn::network {
namespace {

using platform::IpFamily;

TEST(CanonicalizePrefix, GivesTheCanonicalAddressAndLengthOrLeavesTheOutputs) {
  struct Case {
    std::string text;
    IpFamily family;
    bool accepted;
    std::string address;
    uint32_t length;
  };
  // The length may have leading zeros, so 0032 is 32, but its value is held to the family's width:
  // 32 for IPv4, 128 for IPv6. The 20-digit length is past 64 bits and must not wrap into range.
  // The explicit size 11 keeps the NUL and the /8 after it inside the string; built from the
  // literal alone, the text would end at 10.0.0.1.
  const Case cases[] = {
      {"10.1.2.3/8", IpFamily::kIpv4, true, "10.1.2.3", 8},  // not masked
      {"2001:DB8::0001/64", IpFamily::kIpv6, true, "2001:db8::1", 64},
      {"10.0.0.1/32", IpFamily::kIpv4, true, "10.0.0.1", 32},
      {"::/0", IpFamily::kIpv6, true, "::", 0},
      {"fd00::1/128", IpFamily::kIpv6, true, "fd00::1", 128},
      {"10.0.0.1/0032", IpFamily::kIpv4, true, "10.0.0.1", 32},
      {"/24", IpFamily::kIpv4, false, "", 0},
      {"10.0.0.1/", IpFamily::kIpv4, false, "", 0},
      {"10.0.0.1/33", IpFamily::kIpv4, false, "", 0},
      {"10.0.0.1/2x", IpFamily::kIpv4, false, "", 0},
      {"10.0.0.1", IpFamily::kIpv4, false, "", 0},
      {"fd00::1/129", IpFamily::kIpv6, false, "", 0},
      {"fd00::1/99999999999999999999", IpFamily::kIpv6, false, "", 0},
      {"10.0.0.1/8", IpFamily::kIpv6, false, "", 0},  // wrong family
      {"fd00::1/8", IpFamily::kIpv4, false, "", 0},
      {"10.0.0.1/8/8", IpFamily::kIpv4, false, "", 0},
      {"10.0.0.1/-8", IpFamily::kIpv4, false, "", 0},
      {std::string("10.0.0.1\0/8", 11), IpFamily::kIpv4, false, "", 0},
  };
  for (const auto& c : cases) {
    std::string address = "before";
    uint32_t length = 77;
    EXPECT_EQ(CanonicalizePrefix(c.text, c.family, address, length), c.accepted) << c.text;
    EXPECT_EQ(address, c.accepted ? c.address : "before") << c.text;
    EXPECT_EQ(length, c.accepted ? c.length : 77u) << c.text;
  }
}

TEST(CompareNetworkState, SetsOneBitPerMissingKind) {
  const NetworkLists expected{{"10.8.0.2"}, {"0.0.0.0/1", "128.0.0.0/1"}, {"10.8.0.1"}};
  const NetworkLists all{
      {"fd00::2", "10.8.0.2"}, {"128.0.0.0/1", "0.0.0.0/1", "10.0.0.0/8"}, {"10.8.0.1"}};
  const NetworkLists none{};
  using A = AdapterCondition;
  using D = DnsRuleReading;
  EXPECT_EQ(CompareNetworkState(expected, all, A::kHolds, D::kReadable), 0u);
  // The adapter has bit 1 and an unreadable DNS rule has bit 16, so two failures that do not touch
  // the lists give 17.
  EXPECT_EQ(CompareNetworkState(expected, all, A::kFails, D::kUnreadable), 1u + 16u);
  // Addresses are bit 2, routes 4 and DNS servers 8. With nothing observed all three are set,
  // which gives 14.
  EXPECT_EQ(CompareNetworkState(expected, none, A::kHolds, D::kReadable), 2u + 4u + 8u);
  // One of the two expected routes is absent. The mask counts kinds and not entries, so one
  // missing route sets the same 4 as two would.
  const NetworkLists routes_only{{"10.8.0.2"}, {"0.0.0.0/1"}, {"10.8.0.1"}};
  EXPECT_EQ(CompareNetworkState(expected, routes_only, A::kHolds, D::kReadable), 4u);
  // No DNS servers expected: neither 8 nor 16, whatever the rule.
  const NetworkLists no_dns{{"10.8.0.2"}, {}, {}};
  EXPECT_EQ(CompareNetworkState(no_dns, none, A::kHolds, D::kUnreadable), 2u);
}

TEST(CheckNetworkContract, ComparesCanonicalAddressesInOrderWithTheirLengths) {
  CommandControl control;
  // Without a recorded contract the result is this value, even though the empty observed lists
  // would match the empty expected ones.
  EXPECT_EQ(control.CheckNetworkContract({}, {}), kNetworkCheckNoContract);
  control.contract_recorded = true;
  control.expected = {{"10.8.0.2", "fd00::2"}, {"0.0.0.0/1", "128.0.0.0/1"}, {"10.8.0.1"}};
  control.expected_prefix_lengths = {24, 64};
  const std::vector<std::string> routes{"0.0.0.0/1", "128.0.0.0/1"};
  struct Case {
    NetworkLists observed;
    std::vector<uint32_t> lengths;
    uint32_t mask;
  };
  // Addresses are compared position by position in canonical form, so FD00::0002 matches fd00::2
  // but swapping the two sets bit 2. A length only has to fit its family: 16 passes where 24 was
  // expected, while 0 and 33 fail for IPv4. A missing length, an extra address and unreadable text
  // all set the same bit. The last row lacks a route and has another server, hence 4 + 8.
  const Case cases[] = {
      {{{"10.8.0.2", "FD00::0002"}, routes, {"10.8.0.1"}}, {24, 64}, 0},
      {{{"10.8.0.2", "fd00::2"}, routes, {"10.8.0.1"}}, {16, 128}, 0},  // other lengths in range
      {{{"fd00::2", "10.8.0.2"}, routes, {"10.8.0.1"}}, {64, 24}, 2},   // another order
      {{{"10.8.0.3", "fd00::2"}, routes, {"10.8.0.1"}}, {24, 64}, 2},
      {{{"10.8.0.2", "fd00::2"}, routes, {"10.8.0.1"}}, {33, 64}, 2},
      {{{"10.8.0.2", "fd00::2"}, routes, {"10.8.0.1"}}, {0, 64}, 2},
      {{{"10.8.0.2", "fd00::2"}, routes, {"10.8.0.1"}}, {24}, 2},
      {{{"10.8.0.2", "fd00::2", "10.8.0.9"}, routes, {"10.8.0.1"}}, {24, 64, 24}, 2},
      {{{"10.8.0.2", "nonsense"}, routes, {"10.8.0.1"}}, {24, 64}, 2},
      {{{"10.8.0.2", "fd00::2"}, routes, {"UNSPEC"}}, {24, 64}, 8},
      {{{"10.8.0.2", "fd00::2"}, {"0.0.0.0/1"}, {"10.8.0.9"}}, {24, 64}, 4 + 8},
  };
  for (const auto& c : cases) {
    // Calling front() needs a non-empty list, so every row keeps at least one address and one
    // length.
    EXPECT_EQ(control.CheckNetworkContract(c.observed, c.lengths), c.mask)
        << c.observed.addresses.front() << " " << c.lengths.front();
  }
}

TEST(AddOwnedRoute, RefusesBadTuplesAndStoresTheMaskedRoute) {
  struct Case {
    std::string destination;
    uint32_t length;
    uint32_t index;
    std::string next_hop;
    int64_t metric;
  };
  // Each row spoils one field: a length past the family's width, an interface index of 0 or all
  // ones, a next hop that is malformed or of the other family, a destination that is short or has
  // a NUL, or a metric one past 32 bits. The metric -1 is not the fault, since a route below is
  // accepted with it.
  const Case bad[] = {
      {"10.0.0.0", 33, 5, "", -1},
      {"10.0.0.0", 8, 0, "", -1},
      {"10.0.0.0", 8, 0xFFFFFFFF, "", -1},
      {"10.0.0.0", 8, 5, "10.0.0.x", -1},
      {"10.0.0.0", 8, 5, "fe80::8", -1},
      {"fd00::", 129, 5, "", -1},
      {"10.0.0", 8, 5, "", -1},
      {std::string("10.0.0.0\0", 9), 8, 5, "", -1},
      {"10.0.0.0", 8, 5, "", 0x100000000},
  };
  for (const auto& c : bad) {
    ActionList create;
    ActionList remove;
    const ActionResult result =
        AddOwnedRoute(create, remove, c.destination, c.length, c.index, c.next_hop, c.metric, {});
    // An ActionResult that holds a value is a failure, so true here means refused. The assert also
    // guards the dereference that follows.
    ASSERT_TRUE(result) << c.destination << "/" << c.length;
    EXPECT_EQ(result->text, "invalid Windows route tuple");
    // Both lists must stay empty. A lone create would leave a route with no removal, and a lone
    // remove would have no route to act on.
    EXPECT_TRUE(create.empty());
    EXPECT_TRUE(remove.empty());
  }

  ActionList create;
  ActionList remove;
  ASSERT_FALSE(AddOwnedRoute(create, remove, "10.1.2.3", 8, 5, "", kSystemDefaultMetric, {}));
  ASSERT_FALSE(AddOwnedRoute(create, remove, "2001:db8::1", 32, 5, "fe80::8", -1, {}));
  ASSERT_FALSE(AddOwnedRoute(create, remove, "10.8.0.0", 24, 5, "10.8.0.1", 7, {}));
  // Every accepted call adds one action to each list, so three calls give three pairs at matching
  // positions.
  ASSERT_EQ(create.actions().size(), 3u);
  ASSERT_EQ(remove.actions().size(), 3u);
  EXPECT_EQ(create.actions()[0]->ToString(), "Create owned VPN route");
  EXPECT_EQ(remove.actions()[0]->ToString(), "Remove owned VPN route");

  // A remove action whose route was never made succeeds without touching the system.
  std::ostringstream log;
  CommandControl control;
  // The lists are run without being handed the control, so it has to be bound before either of
  // them executes.
  ScopedCommandControl bound(&control);
  EXPECT_TRUE(remove.Execute(log).empty());
  EXPECT_EQ(log.str(), "Remove owned VPN route\nRemove owned VPN route\nRemove owned VPN route\n");
  EXPECT_EQ(control.first_failure_kind, 0u);

  // Cancelled outside cleanup mode, before anything is done.
  control.cancel_requested = true;
  // The run goes on past a failing action, so all three creates come back as failed and not just
  // the first. The log still holds the lines of the remove run, which is why it is searched and
  // not compared whole.
  const auto failed = create.ExecuteCollectFailed(log);
  EXPECT_EQ(failed.size(), 3u);
  EXPECT_NE(log.str().find("action exception: route action cancelled\n"), std::string::npos);
}

TEST(SettleUncertainRoute, ClearsTheMarkOnlyWhenTheRouteIsGone) {
  struct Case {
    bool uncertain;
    uint32_t inspection;
    uint32_t result;
    bool still_uncertain;
  };
  // A route without the mark settles to 0 whatever the inspection gave, 87 included. For a marked
  // route either not-found code means it is gone. Success means it still exists, which becomes
  // kErrorRetry, and another error is passed through; in both cases the mark stays so that the
  // route is not forgotten.
  const Case cases[] = {
      {false, platform::kErrorSuccess, 0, false},
      {false, 87, 0, false},
      {true, platform::kErrorFileNotFound, 0, false},
      {true, platform::kErrorNotFound, 0, false},
      {true, platform::kErrorSuccess, kErrorRetry, true},
      {true, platform::kErrorAccessDenied, platform::kErrorAccessDenied, true},
  };
  for (const auto& c : cases) {
    OwnedRoute route;
    route.uncertain = c.uncertain;
    EXPECT_EQ(SettleUncertainRoute(route, c.inspection), c.result) << c.inspection;
    EXPECT_EQ(route.uncertain, c.still_uncertain) << c.inspection;
  }
}

}  // namespace
}  // namespace kivovpn::network
