/*
 * Runs NetworkInterfaces against real kernel state in a network lab: links, unicast addresses,
 * duplicate address detection, and the creation, lookup and removal of routes. The fixture creates
 * a lab for each test. Setup commands go through IpInClient from the test's own thread, while the
 * calls being checked run in a body that InClient starts on a thread inside the client namespace.
 * A body stops at its first wrong answer and returns a step code, so the test compares one number
 * with kErrorSuccess. The route tests first turn the client's address into an interface index,
 * because every route they build and compare carries that index.
 */
#include "windows/runner/platform/core/testing/test_prerequisite.h"
#include "windows/runner/platform/network/network_interfaces.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/ipc/process.h"
#include "windows/runner/platform/network/testing/lab_command.h"
#include "windows/runner/platform/network/testing/namespace_thread.h"
#include "windows/runner/platform/network/testing/network_lab.h"

namespace kivovpn::platform {
namespace {

// Body results besides Win32 codes: which step of a namespace body went wrong.
constexpr uint32_t kStepOpen = 0x1000;
// The low twelve bits stay free for a number within the test: kStepRead | 2 gives 0x2002. The
// numbers start again in each test, so a code is only meaningful together with the test's name.
constexpr uint32_t kStepRead = 0x2000;
// For a call that gave another result than the test expects, or a value that was read but is
// wrong. Numbers must stay below 0x1000 or they would run into the step bits.
constexpr uint32_t kStepCheck = 0x3000;
// IPv6 duplicate address detection takes about a second once the link has a carrier.
constexpr int kDadChecks = 100;
// With kDadChecks this bounds the wait at 100 x 50 ms, about 5 seconds, which leaves room over the
// second that detection normally takes.
constexpr std::chrono::milliseconds kDadPause{50};

// Keeps link names apart within one process; the process id in the name keeps them apart between
// processes.
std::atomic<uint32_t> link_counter{0};

// The family is left at its default, which the tests rely on being IPv4. The copy has no bound of
// its own, so the list must fit in the address: four bytes here.
IpAddress V4(std::initializer_list<uint8_t> bytes) {
  IpAddress address;
  std::copy(bytes.begin(), bytes.end(), address.bytes.begin());
  return address;
}

// An address in 2001:db8::/32 (documentation) or fd00::/8 (unique local) from its first and last
// bytes; everything between is zero.
IpAddress V6(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3, uint8_t last) {
  IpAddress address;
  address.family = IpFamily::kIpv6;
  address.bytes[0] = b0;
  address.bytes[1] = b1;
  address.bytes[2] = b2;
  address.bytes[3] = b3;
  address.bytes[15] = last;
  return address;
}

// The all-zero address of a family. As a next hop it marks an on-link route, one that has no
// gateway; the family still has to match the destination's.
IpAddress Unspecified(IpFamily family) {
  IpAddress address;
  address.family = family;
  return address;
}

// The tests find the client's interface by this address, since all they know of its name is the
// "kv" prefix.
const IpAddress kClient = V4({198, 18, 1, 2});
const IpAddress kGateway = V4({198, 18, 1, 1});

// The index of the interface holding the address, 0 when none does.
uint32_t IndexHolding(NetworkInterfaces& interfaces, const IpAddress& address) {
  std::vector<UnicastAddress> rows;
  // A failed listing also gives 0, so callers treat 0 as a failed read and stop before building a
  // route on it.
  if (interfaces.ListUnicastAddresses(rows) != kErrorSuccess) return 0;
  for (const auto& row : rows) {
    if (row.address.address == address) return row.interface_index;
  }
  return 0;
}

class NetworkInterfacesLab : public ::testing::Test {
 protected:
  // When no lab can be made, lab_ stays null, and the test body must not run because it uses lab_
  // unchecked.
  void SetUp() override {
    std::string reason;
    lab_ = NetworkLab::Create(reason);
    if (!lab_) return MissingPrerequisite("no network lab here: " + reason);
  }
  // Runs the body on a thread inside the client namespace; its value.
  uint32_t InClient(const std::function<uint32_t(NetworkInterfaces&)>& body) {
    // The reader is opened inside the thread because a socket belongs to the network namespace of
    // the thread that creates it; one opened outside would show the wrong links and routes. The
    // references captured here are good because the call waits for the body's value.
    return ResultInNamespaceThread(lab_->client(), [&]() -> uint32_t {
      uint32_t error = 0;
      auto interfaces = NetworkInterfaces::Open(error);
      // The error code is kept in the low bits, so a failure to open can be told from a failure in
      // the body.
      if (!interfaces) return kStepOpen | error;
      return body(*interfaces);
    });
  }
  uint32_t IpInClient(std::vector<std::string> args) {
    // "ip -n" enters the namespace by itself, so this can be called from the test's ordinary
    // thread.
    std::vector<std::string> argv{"ip", "-n", lab_->client()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    const uint32_t error = RunLabCommand(argv, &out);
    // A failed command is recorded with its output but does not end the test; callers that cannot
    // go on without it also assert on the returned code.
    EXPECT_EQ(error, kErrorSuccess) << out;
    return error;
  }

  std::unique_ptr<NetworkLab> lab_;
};

TEST_F(NetworkInterfacesLab, ReadsTheLabsLinksAndAddresses) {
  const uint32_t result = InClient([](NetworkInterfaces& interfaces) -> uint32_t {
    std::vector<UnicastAddress> addresses;
    if (interfaces.ListUnicastAddresses(addresses) != kErrorSuccess) return kStepRead | 1;
    // The client's address is the way in: its row gives the interface index, and the link's name
    // is learned from that index.
    const auto client =
        std::find_if(addresses.begin(), addresses.end(),
                     [](const UnicastAddress& a) { return a.address.address == kClient; });
    if (client == addresses.end()) return kStepCheck | 1;
    if (client->address.length != 24 || client->dad_state != DadState::kPreferred) {
      return kStepCheck | 2;
    }
    NetworkLink by_index;
    if (interfaces.LinkByIndex(client->interface_index, by_index) != kErrorSuccess) {
      return kStepRead | 2;
    }
    // rfind with position 0 is a prefix test: it only looks for "kv" at the very start of the
    // name.
    if (by_index.name.rfind("kv", 0) != 0 || !by_index.administratively_up ||
        !by_index.operationally_up || by_index.mtu == 0) {
      return kStepCheck | 3;
    }
    NetworkLink by_name;
    // The lookup by name has to lead back to the index that gave the name, so both lookups agree
    // on one link.
    if (interfaces.LinkByName(by_index.name, by_name) != kErrorSuccess) return kStepRead | 3;
    if (by_name.index != by_index.index) return kStepCheck | 4;
    std::vector<NetworkLink> links;
    if (interfaces.ListLinks(links) != kErrorSuccess) return kStepRead | 4;
    const auto listed = [&](const std::string& name) {
      return std::any_of(links.begin(), links.end(),
                         [&](const NetworkLink& l) { return l.name == name; });
    };
    if (!listed("lo") || !listed(by_index.name)) return kStepCheck | 5;
    NetworkLink none;
    // Twelve characters is a legal interface name, so this must be looked up and not found. The
    // 19-character name below exceeds the kernel's limit of 15 and is refused as a bad parameter
    // instead.
    if (interfaces.LinkByName("kvnosuchlink", none) != kErrorNotFound) return kStepCheck | 6;
    if (interfaces.LinkByIndex(0x7ffffff0, none) != kErrorNotFound) return kStepCheck | 7;
    if (interfaces.LinkByName("a-name-far-too-long", none) != kErrorInvalidParameter) {
      return kStepCheck | 8;
    }
    return kErrorSuccess;
  });
  EXPECT_EQ(result, kErrorSuccess);
}

TEST_F(NetworkInterfacesLab, CreatesInspectsAndDeletesRoutesExclusively) {
  struct Case {
    const char* what;
    IpPrefix destination;
    IpAddress next_hop;
    IpAddress inside;  // an address the route covers, for the best-route lookup
  };
  const Case kCases[] = {
      {"ipv4 via the gateway", {V4({203, 0, 113, 0}), 24}, kGateway, V4({203, 0, 113, 7})},
      {"ipv4 on-link host",
       {V4({192, 0, 2, 9}), 32},
       Unspecified(IpFamily::kIpv4),
       V4({192, 0, 2, 9})},
      {"ipv6 on-link",
       {V6(0x20, 0x01, 0x0d, 0xb8, 0), 64},
       Unspecified(IpFamily::kIpv6),
       V6(0x20, 0x01, 0x0d, 0xb8, 5)},
  };
  for (const auto& c : kCases) {
    const uint32_t result = InClient([&](NetworkInterfaces& interfaces) -> uint32_t {
      const uint32_t index = IndexHolding(interfaces, kClient);
      if (index == 0) return kStepRead | 1;
      NetworkRoute route{c.destination, c.next_hop, index, 50};
      // The route must be absent first, otherwise the create below would not prove anything.
      if (interfaces.InspectRoute(route) != kErrorNotFound) return kStepCheck | 1;
      if (interfaces.CreateRoute(route) != kErrorSuccess) return kStepCheck | 2;
      // Creation is exclusive: an identical route is reported as existing, neither replaced nor
      // quietly accepted.
      if (interfaces.CreateRoute(route) != kErrorObjectAlreadyExists) return kStepCheck | 3;
      if (interfaces.InspectRoute(route) != kErrorSuccess) return kStepCheck | 4;
      // Inspection is exact: any other metric, prefix length or next hop is another route.
      NetworkRoute other_metric = route;
      // Each variant differs from the route in one field only: metric 51 for 50, a prefix one bit
      // shorter (24 becomes 23), or another next hop of the same family.
      other_metric.metric = 51;
      NetworkRoute other_length = route;
      other_length.destination.length -= 1;
      NetworkRoute other_hop = route;
      other_hop.next_hop =
          c.next_hop.family == IpFamily::kIpv4 ? V4({198, 18, 1, 99}) : V6(0xfe, 0x80, 0, 0, 1);
      for (const auto* near : {&other_metric, &other_length, &other_hop}) {
        if (interfaces.InspectRoute(*near) != kErrorNotFound) return kStepCheck | 5;
      }
      std::vector<NetworkRoute> rows;
      if (interfaces.ListRoutes(rows) != kErrorSuccess) return kStepRead | 2;
      if (std::count(rows.begin(), rows.end(), route) != 1) return kStepCheck | 6;
      NetworkRoute best;
      if (interfaces.BestRoute(c.inside, best) != kErrorSuccess) return kStepRead | 3;
      if (!(best == route)) return kStepCheck | 7;
      if (interfaces.DeleteRoute(route) != kErrorSuccess) return kStepCheck | 8;
      // A second delete reports not found, so a caller can tell a route it removed from one
      // already gone.
      if (interfaces.DeleteRoute(route) != kErrorNotFound) return kStepCheck | 9;
      if (interfaces.InspectRoute(route) != kErrorNotFound) return kStepCheck | 10;
      return kErrorSuccess;
    });
    EXPECT_EQ(result, kErrorSuccess) << c.what;
  }
}

// Routes left by a process that ended without its teardown: ours in any table and family go,
// whoever made them (netlink or `ip ... proto`), and everyone else's stay.
TEST_F(NetworkInterfacesLab, DeletesOnlyOwnRoutes) {
  const std::string own = std::to_string(kOwnRouteProtocol);
  IpInClient({"route", "add", "203.0.113.0/24", "via", "198.18.1.1", "proto", own});
  IpInClient({"route", "add", "blackhole", "203.0.113.64/26", "table", "77", "proto", own});
  IpInClient({"-6", "route", "add", "2000::/4", "dev", "lo", "proto", own});
  IpInClient({"route", "add", "192.0.2.0/24", "via", "198.18.1.1"});
  IpInClient({"route", "add", "198.51.100.0/24", "via", "198.18.1.1", "proto", "static"});
  const uint32_t result = InClient([](NetworkInterfaces& interfaces) -> uint32_t {
    const uint32_t index = IndexHolding(interfaces, kClient);
    if (index == 0) return kStepRead | 1;
    const NetworkRoute made{{V4({203, 0, 113, 128}), 25}, kGateway, index, 0};
    if (interfaces.CreateRoute(made) != kErrorSuccess) return kStepCheck | 1;
    uint32_t deleted = 0;
    if (interfaces.DeleteOwnRoutes(deleted) != kErrorSuccess) return kStepCheck | 2;
    // Three routes came from the ip command and one from CreateRoute, which shows that CreateRoute
    // marks its routes with the same protocol.
    if (deleted != 4) return kStepCheck | 3;
    if (interfaces.InspectRoute(made) != kErrorNotFound) return kStepCheck | 4;
    // With nothing left the call still succeeds, and it must overwrite the earlier 4 with 0.
    if (interfaces.DeleteOwnRoutes(deleted) != kErrorSuccess || deleted != 0) {
      return kStepCheck | 5;
    }
    return kErrorSuccess;
  });
  EXPECT_EQ(result, kErrorSuccess);
  std::string routes;
  // Reads all tables through the ip command, so the result does not rest on the class under test
  // and table 77 is included.
  EXPECT_EQ(RunLabCommand({"ip", "-n", lab_->client(), "route", "show", "table", "all"}, &routes),
            kErrorSuccess);
  EXPECT_EQ(routes.find("203.0.113."), std::string::npos) << routes;
  EXPECT_EQ(routes.find("2000::/4"), std::string::npos) << routes;
  EXPECT_NE(routes.find("192.0.2.0/24"), std::string::npos) << routes;
  EXPECT_NE(routes.find("198.51.100.0/24"), std::string::npos) << routes;
}

TEST_F(NetworkInterfacesLab, FindsTheBestRouteForADestination) {
  const uint32_t result = InClient([](NetworkInterfaces& interfaces) -> uint32_t {
    const uint32_t index = IndexHolding(interfaces, kClient);
    if (index == 0) return kStepRead | 1;
    // The server's address is only reachable through the lab's default route.
    const NetworkRoute by_default{{V4({0, 0, 0, 0}), 0}, kGateway, index, 0};
    NetworkRoute best;
    if (interfaces.BestRoute(V4({198, 18, 2, 2}), best) != kErrorSuccess) return kStepRead | 2;
    if (!(best == by_default)) return kStepCheck | 1;
    // The route returned by the lookup is complete enough to be found again by exact inspection.
    if (interfaces.InspectRoute(by_default) != kErrorSuccess) return kStepCheck | 2;
    // The gateway itself is on the client's own /24.
    const NetworkRoute on_link{{V4({198, 18, 1, 0}), 24}, Unspecified(IpFamily::kIpv4), index, 0};
    if (interfaces.BestRoute(kGateway, best) != kErrorSuccess) return kStepRead | 3;
    // The /24 wins over the default route, and the zero next hop shows that the gateway is reached
    // directly.
    if (!(best == on_link)) return kStepCheck | 3;
    // The lab has no IPv6 default route.
    if (interfaces.BestRoute(V6(0x20, 0x01, 0x0d, 0xb8, 1), best) != kErrorNetworkUnreachable) {
      return kStepCheck | 4;
    }
    return kErrorSuccess;
  });
  EXPECT_EQ(result, kErrorSuccess);
}

TEST_F(NetworkInterfacesLab, ReportsATentativeAddressUntilTheLinkHasACarrier) {
  // The name must stay within 15 characters: a seven-digit process id and a one-digit counter give
  // 12, with "kv", "d" and the end letter.
  const std::string id = std::to_string(CurrentProcessId()) + "d" + std::to_string(link_counter++);
  const std::string link = "kv" + id + "a";
  const std::string peer = "kv" + id + "b";
  // With its peer down the link has no carrier, so detection cannot run and the address waits.
  ASSERT_EQ(IpInClient({"link", "add", link, "type", "veth", "peer", "name", peer}), kErrorSuccess);
  ASSERT_EQ(IpInClient({"link", "set", link, "up"}), kErrorSuccess);
  ASSERT_EQ(IpInClient({"addr", "add", "fd00:4b56::1/64", "dev", link}), kErrorSuccess);
  // This address skips detection, so it is usable at once on the same link. It shows that the
  // first one waits for detection and is not just reported by the link's state.
  ASSERT_EQ(IpInClient({"addr", "add", "fd00:4b56::2/64", "dev", link, "nodad"}), kErrorSuccess);
  const IpAddress checked = V6(0xfd, 0x00, 0x4b, 0x56, 1);
  const IpAddress without_dad = V6(0xfd, 0x00, 0x4b, 0x56, 2);
  const uint32_t result = InClient([&](NetworkInterfaces& interfaces) -> uint32_t {
    // Gives false both when the listing fails and when no row holds the address; state is written
    // only when a row matches.
    const auto state_of = [&](const IpAddress& address, DadState& state) {
      std::vector<UnicastAddress> rows;
      if (interfaces.ListUnicastAddresses(rows) != kErrorSuccess) return false;
      for (const auto& row : rows) {
        if (row.address.address == address) {
          state = row.dad_state;
          return true;
        }
      }
      return false;
    };
    NetworkLink ours;
    NetworkLink theirs;
    if (interfaces.LinkByName(link, ours) != kErrorSuccess ||
        interfaces.LinkByName(peer, theirs) != kErrorSuccess) {
      return kStepRead | 1;
    }
    // Up by setting and up in operation are separate: the link is set up but has no carrier,
    // because its peer is still down.
    if (!ours.administratively_up || ours.operationally_up || theirs.administratively_up) {
      return kStepCheck | 1;
    }
    DadState state = DadState::kInvalid;
    if (!state_of(checked, state) || state != DadState::kTentative) return kStepCheck | 2;
    if (!state_of(without_dad, state) || state != DadState::kPreferred) return kStepCheck | 3;
    // Bringing the peer up gives the link its carrier; detection then runs and succeeds.
    if (interfaces.SetLinkUp(theirs.index, true) != kErrorSuccess) return kStepCheck | 4;
    // Polls because detection finishes in the kernel at its own time; the first preferred reading
    // ends the wait.
    for (int i = 0; i < kDadChecks; ++i) {
      if (state_of(checked, state) && state == DadState::kPreferred) break;
      std::this_thread::sleep_for(kDadPause);
    }
    if (state != DadState::kPreferred) return kStepCheck | 5;
    if (interfaces.LinkByIndex(ours.index, ours) != kErrorSuccess || !ours.operationally_up) {
      return kStepCheck | 6;
    }
    // The same call also takes a link down, and the flag is read back from the kernel to confirm
    // it.
    if (interfaces.SetLinkUp(theirs.index, false) != kErrorSuccess ||
        interfaces.LinkByIndex(theirs.index, theirs) != kErrorSuccess ||
        theirs.administratively_up) {
      return kStepCheck | 7;
    }
    return kErrorSuccess;
  });
  EXPECT_EQ(result, kErrorSuccess);
}

}  // namespace
}  // namespace kivovpn::platform
