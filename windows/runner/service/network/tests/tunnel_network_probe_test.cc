/*
 * Tests the probe's rules for addresses and DNS servers on hand-made rows and lists, and then the
 * whole probe against stores under a temporary root. The address and server checks are called
 * directly, so they need no real interface. The DNS fixture writes server lists for adapters and
 * for a rule, and every probe reads them afresh, so a test changes the outcome by changing a store
 * between two calls. Unknown stands for something that could not be evaluated, and skipped for a
 * check that does not apply.
 */
#include "windows/runner/service/network/tunnel_network_probe.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "windows/runner/platform/core/testing/temp_root.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/network/adapter_dns_servers.h"
#include "windows/runner/platform/network/ip_address_text.h"
#include "windows/runner/platform/registry/registry.h"
#include "windows/runner/service/network/nrpt_policy_keys.h"

namespace kivovpn::network {
namespace {

using namespace std::string_literals;
using platform::DadState;
using platform::IpAddress;
using platform::IpFamily;
using platform::kErrorSuccess;
using platform::UnicastAddress;

constexpr uint32_t kTunnel = 9;
// Used both as the rule name in the expectation and as the key the fixture writes to, so the two
// have to stay the same for the probe to find the servers.
const std::string kRule = "KivoVPNDNSRoutingV1-4242-133512345678901234";

// Calling value() throws if the text does not parse, so this is for well-formed literals only;
// malformed text goes into the expectations as a plain string.
IpAddress Address(const char* text) { return platform::ParseIpAddress(text).value(); }

// No prefix length is set, so matches in these tests rest on the address, its state and the
// interface.
UnicastAddress Row(const char* address, DadState state, uint32_t index = kTunnel) {
  UnicastAddress row;
  row.interface_index = index;
  row.address.address = Address(address);
  row.dad_state = state;
  return row;
}

TunnelNetworkExpectation Expect(std::vector<std::string> addresses) {
  TunnelNetworkExpectation expectation;
  expectation.interface_luid = kTunnel;
  expectation.interface_index = kTunnel;
  expectation.addresses = std::move(addresses);
  return expectation;
}

TEST(CheckTunnelAddresses, CountsOnlyAddressesInAUsableStateOnTheTunnel) {
  const std::vector<UnicastAddress> rows = {
      Row("10.8.0.2", DadState::kPreferred),
      Row("10.8.0.3", DadState::kTentative),
      Row("10.8.0.4", DadState::kDeprecated),
      Row("10.8.0.5", DadState::kPreferred),
      Row("10.8.0.5", DadState::kDeprecated),  // the same address twice, one row unusable
      Row("10.8.0.6", DadState::kPreferred, kTunnel + 1),
      Row("fd00::2", DadState::kTentative),
      Row("fd00::3", DadState::kDuplicate),
      Row("fd00::4", DadState::kInvalid),
  };
  struct Case {
    const char* what;
    std::vector<std::string> addresses;
    CheckResult result;
    std::optional<uint32_t> present;
  };
  const Case kCases[] = {
      {"preferred", {"10.8.0.2/24"}, CheckResult::kPassed, 1},
      {"tentative", {"10.8.0.3/24"}, CheckResult::kPassed, 1},
      {"deprecated", {"10.8.0.4/24"}, CheckResult::kFailed, 0},
      {"preferred and deprecated", {"10.8.0.5/24"}, CheckResult::kFailed, 0},
      {"on another interface", {"10.8.0.6/24"}, CheckResult::kFailed, 0},
      {"absent", {"10.8.0.7/24"}, CheckResult::kFailed, 0},
      {"one of two", {"10.8.0.2/24", "10.8.0.7/24"}, CheckResult::kFailed, 1},
      {"repeated", {"10.8.0.2/24", "10.8.0.2/32", "10.8.0.3"}, CheckResult::kPassed, 2},
      {"only IPv6 expected", {"fd00::2/64"}, CheckResult::kSkipped, 0},
      {"nothing expected", {}, CheckResult::kSkipped, 0},
      {"unparsable (in either family)", {"10.8.0.2/24", "fd00::zz"}, CheckResult::kUnknown, {}},
  };
  for (const auto& c : kCases) {
    const AddressCheck check = CheckTunnelAddresses(Expect(c.addresses), IpFamily::kIpv4, rows);
    EXPECT_EQ(check.result, c.result) << c.what;
    EXPECT_EQ(check.present, c.present) << c.what;
  }
  const auto ipv6 =
      CheckTunnelAddresses(Expect({"fd00::2/64", "fd00::3/64", "fd00::4/64"}), IpFamily::kIpv6, rows);
  // Only the tentative fd00::2 counts, as the duplicate and the invalid address are unusable. One
  // of three is present, so the check fails with 1.
  EXPECT_EQ(ipv6.result, CheckResult::kFailed);
  EXPECT_EQ(ipv6.present, 1u);
  // The LUID and the index must both name the tunnel.
  auto mismatched = Expect({"10.8.0.2/24"});
  // The index still fits the rows, so the failure shows that a matching index alone is not enough.
  mismatched.interface_luid = kTunnel + 1;
  EXPECT_EQ(CheckTunnelAddresses(mismatched, IpFamily::kIpv4, rows).result, CheckResult::kFailed);
}

TEST(CheckTunnelDnsServers, ComparesFamilyAndBytes) {
  const std::vector<IpAddress> observed = {Address("10.8.0.1"), Address("fd00::53")};
  struct Case {
    const char* what;
    std::vector<std::string> expected;
    std::optional<std::vector<IpAddress>> observed;
    CheckResult result;
  };
  const Case kCases[] = {
      {"all there", {"fd00:0::53", "10.8.0.1"}, observed, CheckResult::kPassed},
      {"one missing", {"10.8.0.1", "10.8.0.2"}, observed, CheckResult::kFailed},
      {"empty list", {"10.8.0.1"}, std::vector<IpAddress>{}, CheckResult::kFailed},
      {"unreadable list", {"10.8.0.1"}, std::nullopt, CheckResult::kUnknown},
      {"unparsable server", {"10.8.0.1", "dns.example"}, observed, CheckResult::kUnknown},
      {"mapped is not IPv4", {"::ffff:10.8.0.1"}, observed, CheckResult::kFailed},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(CheckTunnelDnsServers(c.expected, c.observed), c.result) << c.what;
  }
}

TEST(ProbeTunnelNetworkState, SkipsEverythingWithoutAnAdapter) {
  platform::TempRoot root;
  // One round has a zero LUID and the other a zero index, and either is enough to mean that there
  // is no adapter. Every check is then skipped, although an address and a server are expected.
  for (const auto& [luid, index] : {std::pair<uint64_t, uint32_t>{0, 1}, {1, 0}}) {
    TunnelNetworkExpectation expectation = Expect({"10.8.0.2/24"});
    expectation.interface_luid = luid;
    expectation.interface_index = index;
    expectation.dns_servers = {"10.8.0.1"};
    const auto observation = ProbeTunnelNetworkState(expectation, root.paths());
    for (const CheckResult result : {observation.adapter, observation.ipv4_addresses,
                                     observation.ipv6_addresses, observation.routes,
                                     observation.dns}) {
      EXPECT_EQ(result, CheckResult::kSkipped);
    }
    // The numbers stay unset instead of zero, which keeps "not examined" apart from "none found".
    EXPECT_FALSE(observation.ipv4_addresses_present);
    EXPECT_FALSE(observation.ipv6_addresses_present);
  }
}

// The DNS modes against the stores of a private root. The adapter is this namespace's loopback
// (index 1), which is only read; nothing of the machine's network changes.
class ProbeDnsTest : public ::testing::Test {
 protected:
  static constexpr uint32_t kLoopback = 1;

  TunnelNetworkExpectation Expectation(uint32_t mode, uint32_t index = kLoopback) {
    TunnelNetworkExpectation expectation;
    expectation.interface_luid = index;
    expectation.interface_index = index;
    expectation.dns_servers = {"10.8.0.1", "fd00::53"};
    expectation.nrpt_rule_name = kRule;
    expectation.dns_check_mode = mode;
    return expectation;
  }
  void SetAdapterServers(uint32_t index, std::vector<IpAddress> servers) {
    ASSERT_EQ(platform::AdapterDnsServers(root_.paths()).Set(index, servers), kErrorSuccess);
  }
  void SetRuleServers(std::string_view text) {
    platform::RegistryKey key;
    // A test may call this again to replace the servers, so creating the key must also succeed
    // when it already exists.
    ASSERT_EQ(platform::RegistryHive::LocalMachine(root_.paths())
                  .CreateKey(std::string(kNrptLocalKeyPath) + "\\" + kRule,
                             platform::RegistryKeyOption::kNonVolatile, key),
              kErrorSuccess);
    // The span covers just the characters of the text, with no terminating null.
    ASSERT_EQ(key.SetValue(kGenericDnsServersValueName, platform::kRegSz,
                           {reinterpret_cast<const uint8_t*>(text.data()), text.size()}),
              kErrorSuccess);
  }
  CheckResult Dns(const TunnelNetworkExpectation& expectation) {
    return ProbeTunnelNetworkState(expectation, root_.paths()).dns;
  }

  platform::TempRoot root_;
  const std::vector<IpAddress> both_ = {Address("10.8.0.1"), Address("fd00::53")};
};

// Mode 0 compares the adapter's list, mode 1 the rule's list, and mode 2 needs both to match. The
// stores are filled step by step, so the order of the calls matters: each expectation relies on
// what was written before it.
TEST_F(ProbeDnsTest, EachModeReadsItsListsAndCombinesThem) {
  // Nothing stored yet: the adapter list is empty, the rule has no servers.
  EXPECT_EQ(Dns(Expectation(0)), CheckResult::kFailed);
  EXPECT_EQ(Dns(Expectation(1)), CheckResult::kFailed);

  SetAdapterServers(kLoopback, both_);
  EXPECT_EQ(Dns(Expectation(0)), CheckResult::kPassed);
  // Mode 2 with the rule missing its servers fails even though the adapter matches.
  EXPECT_EQ(Dns(Expectation(2)), CheckResult::kFailed);

  SetRuleServers("10.8.0.1;fd00::53");
  EXPECT_EQ(Dns(Expectation(1)), CheckResult::kPassed);
  EXPECT_EQ(Dns(Expectation(2)), CheckResult::kPassed);
  // Both lists match by now, so the unknown result comes from the mode number itself.
  EXPECT_EQ(Dns(Expectation(3)), CheckResult::kUnknown);

  auto without_servers = Expectation(2);
  // With no servers expected there is nothing to compare, so the check is skipped whatever the
  // stores hold.
  without_servers.dns_servers.clear();
  EXPECT_EQ(Dns(without_servers), CheckResult::kSkipped);
  auto without_rule = Expectation(1);
  without_rule.nrpt_rule_name.clear();
  EXPECT_EQ(Dns(without_rule), CheckResult::kUnknown);
  auto bad_rule_name = Expectation(1);
  // The suffix makes the name one the probe cannot evaluate. A well-formed name whose rule is not
  // stored gives failed instead, as mode 1 did at the start of this test.
  bad_rule_name.nrpt_rule_name = kRule + "-x1";
  EXPECT_EQ(Dns(bad_rule_name), CheckResult::kUnknown);

  // The rule now holds one of the two expected servers, and a partial match is a failure.
  SetRuleServers("10.8.0.1");
  EXPECT_EQ(Dns(Expectation(1)), CheckResult::kFailed);
}

TEST_F(ProbeDnsTest, AnUnreadableAdapterListIsUnknownAndVanishedAdaptersHaveNone) {
  SetRuleServers("10.8.0.1;fd00::53");
  // A damaged adapter entry: mode 2 cannot be evaluated, mode 1 does not look at it.
  platform::RegistryKey key;
  // The entry is written by hand because SetAdapterServers takes parsed addresses and so cannot
  // store malformed text. The last part of the path is the loopback's index.
  ASSERT_EQ(platform::RegistryHive::LocalMachine(root_.paths())
                .CreateKey(std::string(platform::kTcpipInterfacesKeyPath) + "\\1",
                           platform::RegistryKeyOption::kVolatile, key),
            kErrorSuccess);
  // The first server is well formed, but the second spoils the whole list, so the result is
  // unknown and not a partial match.
  const std::string damaged = "10.8.0.1,resolver";
  ASSERT_EQ(key.SetValue(platform::kNameServerValueName, platform::kRegSz,
                         {reinterpret_cast<const uint8_t*>(damaged.data()), damaged.size()}),
            kErrorSuccess);
  // The rule's servers match here, so in mode 2 an unreadable adapter list outweighs a good rule.
  EXPECT_EQ(Dns(Expectation(2)), CheckResult::kUnknown);
  EXPECT_EQ(Dns(Expectation(0)), CheckResult::kUnknown);
  EXPECT_EQ(Dns(Expectation(1)), CheckResult::kPassed);

  // An entry left behind by an interface that is gone is not that adapter's list.
  constexpr uint32_t kGone = 0x7ffffff0;
  // The stored servers are exactly the expected ones, so the DNS check can fail only because the
  // interface itself is missing.
  SetAdapterServers(kGone, both_);
  const auto observation = ProbeTunnelNetworkState(Expectation(0, kGone), root_.paths());
  EXPECT_EQ(observation.adapter, CheckResult::kFailed);
  EXPECT_EQ(observation.dns, CheckResult::kFailed);
}

TEST_F(ProbeDnsTest, AnAdapterThatIsGoneFailsRatherThanUnknown) {
  // The second LUID does not fit in 32 bits and its low 32 bits are zero. Cutting it down to an
  // index would give 0, yet the adapter must still be reported as failed and not as skipped.
  for (const uint64_t luid : {uint64_t{0x7ffffff0}, uint64_t{1} << 40}) {
    auto expectation = Expectation(0);
    expectation.interface_luid = luid;
    expectation.interface_index = 0x7ffffff0;
    EXPECT_EQ(ProbeTunnelNetworkState(expectation, root_.paths()).adapter, CheckResult::kFailed)
        << luid;
  }
  // The loopback is up; an expectation naming another index for its LUID does not match it.
  auto loopback = Expectation(0);
  EXPECT_EQ(ProbeTunnelNetworkState(loopback, root_.paths()).adapter, CheckResult::kPassed);
  // The LUID still names the loopback while the index now says 2, so the pair no longer describes
  // one adapter.
  loopback.interface_index = 2;
  EXPECT_EQ(ProbeTunnelNetworkState(loopback, root_.paths()).adapter, CheckResult::kFailed);
}

}  // namespace
}  // namespace kivovpn::network
