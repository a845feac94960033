// The probe against real links, addresses and routes in a namespace of the test's own.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "windows/runner/platform/core/testing/temp_root.h"
#include "windows/runner/platform/core/testing/test_prerequisite.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/network/adapter_dns_servers.h"
#include "windows/runner/platform/network/ip_address_text.h"
#include "windows/runner/platform/network/network_interfaces.h"
#include "windows/runner/platform/network/testing/namespace_links.h"
#include "windows/runner/platform/network/testing/namespace_thread.h"
#include "windows/runner/platform/network/testing/network_lab.h"
#include "windows/runner/service/network/tunnel_network_probe.h"

namespace kivovpn::network {
namespace {

using platform::kErrorSuccess;

// IPv6 duplicate address detection takes about a second once the link has a carrier.
constexpr int kDadChecks = 100;
// A hundred checks with 50 ms between them wait about five seconds, well above the second that
// detection usually takes.
constexpr std::chrono::milliseconds kDadPause{50};

// Gives each test a namespace and a temporary root. Links, addresses and routes are set up in the
// namespace with Ip, while DNS servers are stored under the root. MakeTunnel has to come before
// Expect, because it sets the index that the expectation carries.
class ProbeInNamespace : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string reason;
    namespace_ = platform::ScratchNamespace::Create(reason);
    if (!namespace_) return platform::MissingPrerequisite("no network namespace here: " + reason);
  }
  void Ip(const std::vector<std::string>& args) {
    std::string output;
    // A failed assertion here leaves only this helper, so the test body carries on after a failed
    // command. When several failures show up, the first one is usually the cause.
    ASSERT_EQ(platform::IpInNamespace(namespace_->name(), args, &output), kErrorSuccess) << output;
  }
  // A veth pair: `tunnel` stands for the tunnel adapter, `peer` gives it (or takes) its carrier.
  void MakeTunnel(bool carrier) {
    tunnel_ = platform::UniqueLinkName('t');
    peer_ = platform::UniqueLinkName('p');
    Ip({"link", "add", tunnel_, "type", "veth", "peer", "name", peer_});
    Ip({"link", "set", tunnel_, "up"});
    // One end of a veth pair has a carrier only while the other end is up too, so leaving the peer
    // down gives a tunnel that is up but has no carrier.
    if (carrier) Ip({"link", "set", peer_, "up"});
    index_ = IndexOf(tunnel_);
  }
  // Looks the link up from inside the namespace, since its name means nothing outside. Zero is not
  // a valid interface index and so marks a failed lookup; it is reported with EXPECT because
  // ASSERT cannot be used in a function that returns a value.
  uint32_t IndexOf(const std::string& link) {
    uint32_t index = 0;
    Inside([&] {
      uint32_t error = kErrorSuccess;
      auto interfaces = platform::NetworkInterfaces::Open(error);
      platform::NetworkLink found;
      if (interfaces && interfaces->LinkByName(link, found) == kErrorSuccess) index = found.index;
    });
    EXPECT_NE(index, 0u) << link;
    return index;
  }
  void Inside(const std::function<void()>& body) {
    // Callers pass lambdas that write to their own locals and read them right after this call, so
    // the body must have finished by the time this returns.
    ASSERT_TRUE(platform::RunInNamespaceThread(namespace_->name(), body));
  }
  TunnelNetworkExpectation Expect() const {
    TunnelNetworkExpectation expectation;
    // The same number serves as LUID and as index, and both have to name the adapter for its
    // checks to pass.
    expectation.interface_luid = index_;
    expectation.interface_index = index_;
    return expectation;
  }
  TunnelNetworkObservation Probe(const TunnelNetworkExpectation& expectation) {
    TunnelNetworkObservation observation;
    Inside([&] { observation = ProbeTunnelNetworkState(expectation, root_.paths()); });
    return observation;
  }

  platform::TempRoot root_;
  std::unique_ptr<platform::ScratchNamespace> namespace_;
  std::string tunnel_;
  std::string peer_;
  uint32_t index_ = 0;
};

TEST_F(ProbeInNamespace, AConfiguredTunnelPassesEveryCheck) {
  MakeTunnel(true);
  Ip({"addr", "add", "10.77.0.2/24", "dev", tunnel_});
  // With nodad the address skips duplicate detection, so its state does not depend on how soon the
  // probe runs.
  Ip({"addr", "add", "fd00:77::2/64", "dev", tunnel_, "nodad"});
  Ip({"route", "add", "10.78.0.0/16", "dev", tunnel_});
  Ip({"route", "add", "fd00:78::/48", "dev", tunnel_});
  // The tunnel's own table holds what its packets must not take; any other table is not ours.
  const std::string own_table = std::to_string(platform::kTunnelRouteTable);
  Ip({"route", "add", "default", "dev", tunnel_, "table", own_table});
  Ip({"route", "add", "128.0.0.0/1", "dev", tunnel_, "table", own_table});
  Ip({"-6", "route", "add", "::/1", "dev", tunnel_, "table", own_table});
  Ip({"route", "add", "10.80.0.0/16", "dev", tunnel_, "table", "100"});
  // This runs outside the namespace, which works because the servers are stored under the
  // temporary root by interface index and not set on the link.
  ASSERT_EQ(platform::AdapterDnsServers(root_.paths())
                .Set(index_, std::vector{platform::ParseIpAddress("10.77.0.53").value()}),
            kErrorSuccess);
  auto expectation = Expect();
  expectation.addresses = {"10.77.0.2/24", "fd00:77::2/64"};
  expectation.routes = {"10.78.0.0/16", "fd00:78::/48", "10.77.0.0/24"};
  expectation.dns_servers = {"10.77.0.53"};
  const auto observation = Probe(expectation);
  EXPECT_EQ(observation.adapter, CheckResult::kPassed);
  EXPECT_EQ(observation.ipv4_addresses, CheckResult::kPassed);
  EXPECT_EQ(observation.ipv4_addresses_present, 1u);
  EXPECT_EQ(observation.ipv6_addresses, CheckResult::kPassed);
  EXPECT_EQ(observation.ipv6_addresses_present, 1u);
  EXPECT_EQ(observation.routes, CheckResult::kPassed);
  EXPECT_EQ(observation.dns, CheckResult::kPassed);

  struct Case {
    const char* what;
    std::vector<std::string> routes;
    CheckResult result;
  };
  const Case kCases[] = {
      {"no routes expected", {}, CheckResult::kSkipped},
      {"a route without prefix", {"10.78.0.0"}, CheckResult::kUnknown},
      {"a missing route", {"10.78.0.0/16", "10.79.0.0/16"}, CheckResult::kFailed},
      {"another prefix length", {"10.78.0.0/17"}, CheckResult::kFailed},
      {"host bits in the prefix", {"10.78.0.1/16"}, CheckResult::kFailed},
      {"in the tunnel's own table", {"0.0.0.0/0", "128.0.0.0/1", "::/1"}, CheckResult::kPassed},
      {"in both tables", {"128.0.0.0/1", "10.78.0.0/16"}, CheckResult::kPassed},
      {"in another table", {"10.80.0.0/16"}, CheckResult::kFailed},
      {"the other half", {"0.0.0.0/1"}, CheckResult::kFailed},
  };
  for (const auto& c : kCases) {
    auto with_routes = expectation;
    with_routes.routes = c.routes;
    EXPECT_EQ(Probe(with_routes).routes, c.result) << c.what;
  }

  // The same routes on the peer are not the tunnel's.
  auto on_peer = expectation;
  // The peer is a working adapter in the same namespace, but the addresses, routes and DNS servers
  // were all set for the tunnel's index. Each check has to filter by interface to fail here.
  on_peer.interface_luid = on_peer.interface_index = IndexOf(peer_);
  const auto peer_observation = Probe(on_peer);
  EXPECT_EQ(peer_observation.routes, CheckResult::kFailed);
  EXPECT_EQ(peer_observation.ipv4_addresses, CheckResult::kFailed);
  EXPECT_EQ(peer_observation.dns, CheckResult::kFailed);
}

TEST_F(ProbeInNamespace, TheAdapterMustBeUpWithACarrierAndStillThere) {
  MakeTunnel(true);
  EXPECT_EQ(Probe(Expect()).adapter, CheckResult::kPassed);
  // The tunnel end itself stays up here, so the missing carrier alone makes the check fail. The
  // next step brings the peer back and sets the tunnel end down instead.
  Ip({"link", "set", peer_, "down"});  // no carrier
  EXPECT_EQ(Probe(Expect()).adapter, CheckResult::kFailed);
  Ip({"link", "set", peer_, "up"});
  Ip({"link", "set", tunnel_, "down"});
  EXPECT_EQ(Probe(Expect()).adapter, CheckResult::kFailed);
  Ip({"link", "delete", tunnel_});
  // The expectation still carries the index of the deleted link. It lists no addresses or routes,
  // so those checks have nothing to compare and are skipped while the adapter check fails.
  const auto gone = Probe(Expect());
  EXPECT_EQ(gone.adapter, CheckResult::kFailed);
  EXPECT_EQ(gone.ipv4_addresses, CheckResult::kSkipped);
  EXPECT_EQ(gone.routes, CheckResult::kSkipped);
}

TEST_F(ProbeInNamespace, AddressesCountOnlyInAUsableState) {
  MakeTunnel(true);
  // IPv4: preferred, deprecated, and one address twice (preferred /24, deprecated /16).
  Ip({"addr", "add", "10.77.0.2/24", "dev", tunnel_});
  // A preferred lifetime of zero makes the address deprecated at once, while it stays assigned to
  // the link.
  Ip({"addr", "add", "10.77.1.2/24", "dev", tunnel_, "preferred_lft", "0"});
  Ip({"addr", "add", "10.77.2.2/24", "dev", tunnel_});
  // Linux accepts the same address again with another prefix length, which gives two rows for
  // 10.77.2.2. The deprecated row is enough to make the address unusable.
  Ip({"addr", "add", "10.77.2.2/16", "dev", tunnel_, "preferred_lft", "0"});
  // IPv6: deprecated, and duplicate (the peer already holds it, so detection fails here).
  Ip({"addr", "add", "fd00:77::2/64", "dev", tunnel_, "nodad"});
  Ip({"addr", "add", "fd00:77::5/64", "dev", tunnel_, "nodad", "preferred_lft", "0"});
  Ip({"addr", "add", "fd00:77::6/64", "dev", peer_, "nodad"});
  // Leaving out nodad is what makes detection run for this address. The peer has to hold it
  // beforehand, or there would be nothing to collide with.
  Ip({"addr", "add", "fd00:77::6/64", "dev", tunnel_});

  struct Case {
    const char* what;
    std::vector<std::string> addresses;
    CheckResult ipv4;
    std::optional<uint32_t> ipv4_present;
    CheckResult ipv6;
    std::optional<uint32_t> ipv6_present;
  };
  // The number is how many of the expected addresses are usable. In "duplicate" two IPv6 addresses
  // are expected and only fd00:77::2 counts, so the result is failed with 1. A family without
  // expected addresses is skipped with 0, and one unparsable text leaves both families unknown
  // with no number at all.
  const Case kCases[] = {
      {"preferred", {"10.77.0.2/24", "fd00:77::2/64"}, CheckResult::kPassed, 1,
       CheckResult::kPassed, 1},
      {"deprecated", {"10.77.1.2/24", "fd00:77::5/64"}, CheckResult::kFailed, 0,
       CheckResult::kFailed, 0},
      {"twice, once deprecated", {"10.77.0.2/24", "10.77.2.2/24"}, CheckResult::kFailed, 1,
       CheckResult::kSkipped, 0},
      {"duplicate", {"fd00:77::2/64", "fd00:77::6/64"}, CheckResult::kSkipped, 0,
       CheckResult::kFailed, 1},
      {"absent", {"10.77.9.9/24"}, CheckResult::kFailed, 0, CheckResult::kSkipped, 0},
      {"unparsable", {"10.77.0.2/24", "fd00:77::g/64"}, CheckResult::kUnknown, std::nullopt,
       CheckResult::kUnknown, std::nullopt},
  };
  // Detection of the duplicate runs once the link has its carrier: wait until it has failed.
  auto duplicate = Expect();
  duplicate.addresses = {"fd00:77::6/64"};
  TunnelNetworkObservation observed;
  // Until detection ends the address is tentative, which counts as present and passes. The loop
  // therefore waits for the result to turn to failed and does not settle for the first answer.
  for (int i = 0; i < kDadChecks; ++i) {
    observed = Probe(duplicate);
    if (observed.ipv6_addresses == CheckResult::kFailed) break;
    std::this_thread::sleep_for(kDadPause);
  }
  ASSERT_EQ(observed.ipv6_addresses, CheckResult::kFailed) << "detection never failed";

  for (const auto& c : kCases) {
    auto expectation = Expect();
    expectation.addresses = c.addresses;
    const auto observation = Probe(expectation);
    EXPECT_EQ(observation.ipv4_addresses, c.ipv4) << c.what;
    EXPECT_EQ(observation.ipv4_addresses_present, c.ipv4_present) << c.what;
    EXPECT_EQ(observation.ipv6_addresses, c.ipv6) << c.what;
    EXPECT_EQ(observation.ipv6_addresses_present, c.ipv6_present) << c.what;
  }
}

TEST_F(ProbeInNamespace, ATentativeAddressCountsAsPresent) {
  // Without a carrier detection cannot run, so the address stays tentative.
  MakeTunnel(false);
  Ip({"addr", "add", "fd00:77::7/64", "dev", tunnel_});
  auto expectation = Expect();
  expectation.addresses = {"fd00:77::7/64"};
  const auto observation = Probe(expectation);
  // The missing carrier fails the adapter check, yet the addresses are still examined and pass:
  // one result does not decide the other.
  EXPECT_EQ(observation.adapter, CheckResult::kFailed);
  EXPECT_EQ(observation.ipv6_addresses, CheckResult::kPassed);
  EXPECT_EQ(observation.ipv6_addresses_present, 1u);
}

}  // namespace
}  // namespace kivovpn::network
