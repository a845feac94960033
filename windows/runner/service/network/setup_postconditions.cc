/*
 * Compares the live system with the network the pushed settings describe and reports whether the
 * tunnel really came up as planned. The expected addresses are parsed first, then the adapter's
 * link, addresses, routes and DNS rule are read in turn into an observed list of the same shape.
 * The comparison gives a bit mask in which zero means that everything holds. A read error or a
 * duplicate address ends the check early, and progress and results go to the active command
 * control when there is one.
 */
#include "windows/runner/service/network/setup_postconditions.h"

#include <optional>
#include <string>
#include <vector>

#include "windows/runner/platform/network/ip_address_text.h"
#include "windows/runner/service/network/active_expectation_slot.h"
#include "windows/runner/service/network/address_state_summary.h"
#include "windows/runner/service/network/canonical_prefix.h"
#include "windows/runner/service/network/command_control.h"
#include "windows/runner/service/network/network_contract.h"
#include "windows/runner/service/network/network_state_compare.h"
#include "windows/runner/service/network/nrpt_rule_name.h"
#include "windows/runner/service/network/nrpt_rule_servers.h"
#include "windows/runner/service/network/tunnel_network_expectation.h"

namespace kivovpn::network {
namespace {

using platform::IpFamily;

// One text that does not parse voids the whole result. An empty input gives an empty list, which
// is not a failure.
std::optional<std::vector<platform::IpAddress>> ParseExpected(
    const std::vector<std::string>& texts) {
  std::vector<platform::IpAddress> addresses;
  for (const auto& text : texts) {
    const IpFamily family = text.find(':') != std::string::npos ? IpFamily::kIpv6 : IpFamily::kIpv4;
    const auto address = ParseAddressInFamily(text, family);
    if (!address) return std::nullopt;
    addresses.push_back(*address);
  }
  return addresses;
}

// Without a rule the mode is kAdapter, even when no adapter servers were queued either; with a
// rule the adapter flag decides between kBoth and kNrpt.
uint32_t DnsModeOf(const Setup& setup) {
  if (!setup.nrpt_rule_added()) return static_cast<uint32_t>(DnsCheckMode::kAdapter);
  return static_cast<uint32_t>(setup.adapter_dns_added() ? DnsCheckMode::kBoth
                                                         : DnsCheckMode::kNrpt);
}

// Gives an empty name when the owner cannot be determined. The DNS step below counts that as an
// unreadable rule.
std::string RuleNameOf(const Setup& setup) {
  const auto owner = CurrentNrptRuleOwner(setup.rule_owner());
  return owner ? FormatNrptRuleName(*owner, std::nullopt) : std::string();
}

bool Fail(NetworkCommandKind kind, uint32_t code) {
  RecordNetworkFailure(kind, code);
  return false;
}

// Steps after the expected addresses parsed; false once something is recorded or cancelled.
bool CheckLiveSystem(const Setup& setup, platform::NetworkInterfaces& interfaces,
                     const ovpn::TunBuilderCapture& pull, const NetworkLists& expected,
                     const std::vector<platform::IpAddress>& expected_addresses) {
  const uint32_t index = setup.vpn_interface_index();
  const std::string rule_name = RuleNameOf(setup);
  // The interface index is also the interface's LUID here.
  if (index != 0 && index != kNoVpnInterface) {
    // Published before the system is read, so the expectation is in place even if a later step of
    // the check fails.
    if (TunnelExpectationSlot* slot = ActiveExpectationSlot()) {
      PublishTunnelNetworkExpectation(*slot, expected.addresses, expected.routes,
                                      expected.dns_servers, index, rule_name, index,
                                      DnsModeOf(setup));
    }
  }
  // A cancelled check returns false without recording a failure, as it says nothing about the
  // network.
  if (IsNetworkCommandCancelled()) return false;

  std::vector<platform::NetworkLink> links;
  if (const uint32_t error = interfaces.ListLinks(links)) {
    return Fail(NetworkCommandKind::kPostconditionReadAdapter, error);
  }
  // Starts as failing, so an adapter missing from the list counts the same as one that is down.
  // Neither ends the check here; the comparison at the end reports it.
  AdapterCondition adapter = AdapterCondition::kFails;
  for (const auto& link : links) {
    if (link.index == index && link.operationally_up) adapter = AdapterCondition::kHolds;
  }

  std::vector<platform::UnicastAddress> rows;
  if (const uint32_t error = interfaces.ListUnicastAddresses(rows)) {
    return Fail(NetworkCommandKind::kPostconditionReadAdapter, error);
  }
  const AddressStateSummary summary =
      SummarizeAddressStates(expected_addresses, index, rows, CollectTunnelPrefixLengths(pull));
  CommandControl* control = ActiveCommandControl();
  if (control != nullptr) {
    control->addresses_expected.store(summary.expected);
    control->addresses_present.store(summary.present);
    control->addresses_tentative.store(summary.tentative);
    control->addresses_duplicate.store(summary.duplicate);
  }
  // Handled apart from addresses that are merely missing or tentative: a duplicate means another
  // host holds the address, so it gets its own code and stops the check, with the address bit
  // alone in the mask.
  if (summary.duplicate > 0) {
    if (control != nullptr) control->network_check_mask.store(kNetworkCheckAddresses);
    return Fail(NetworkCommandKind::kPostconditionAddress, kDuplicateAddressCode);
  }
  NetworkLists observed;
  // All or nothing: with 2 expected and 1 usable the observed list stays empty and the comparison
  // sees the addresses as missing. When the counts match, the expected texts are copied, so
  // spelling cannot cause a mismatch.
  if (summary.usable == summary.expected) observed.addresses = expected.addresses;

  std::vector<platform::NetworkRoute> routes;
  if (const uint32_t error = interfaces.ListRoutes(routes)) {
    return Fail(NetworkCommandKind::kPostconditionReadRoutes, error);
  }
  for (const auto& route : routes) {
    // Only the tunnel's own routes count. Bypass and exclusion routes and the IPv6 blocks on
    // loopback lie on other interfaces and are not checked here.
    if (route.interface_index != index) continue;
    observed.routes.push_back(platform::FormatIpAddress(route.destination.address) + "/" +
                              std::to_string(route.destination.length));
  }

  // Reading the rule goes through the store's own trust checks; whatever keeps it from being read
  // counts as an unreadable rule.
  DnsRuleReading dns_rule = DnsRuleReading::kReadable;
  // The rule is read only when DNS servers are expected, so a tunnel without them cannot fail over
  // an absent rule.
  if (!expected.dns_servers.empty()) {
    const auto servers = ReadNrptRuleServers(setup.paths(), rule_name);
    if (rule_name.empty() || !servers) {
      dns_rule = DnsRuleReading::kUnreadable;
    } else {
      for (const auto& server : *servers) {
        observed.dns_servers.push_back(platform::FormatIpAddress(server.address));
      }
    }
  }

  const uint32_t mask = CompareNetworkState(expected, observed, adapter, dns_rule);
  if (control != nullptr) control->network_check_mask.store(mask);
  // Cancellation counts only while no cleanup deadline is set. It is tested before the mask, so a
  // cancelled check returns false even if everything holds, and records no mismatch.
  if (CleanupDeadline() == 0 && control != nullptr && control->cancel_requested.load()) {
    return false;
  }
  if (mask == 0) return true;
  return Fail(PostconditionKindOf(mask), kNetworkMismatchCode);
}

}  // namespace

PostconditionOutcome CheckSetupPostconditions(const Setup& setup,
                                              platform::NetworkInterfaces& interfaces,
                                              const ovpn::TunBuilderCapture& pull) {
  if (!CheckPulledNetworkContract(pull)) return PostconditionOutcome::kFailed;
  const NetworkLists expected = DescribePulledNetwork(pull);
  const auto addresses = ParseExpected(expected.addresses);
  // Kept apart from kFailed because the fault lies in the expected text and the live system has
  // not been looked at yet.
  if (!addresses) return PostconditionOutcome::kInvalidExpectedAddress;
  return CheckLiveSystem(setup, interfaces, pull, expected, *addresses)
             ? PostconditionOutcome::kPassed
             : PostconditionOutcome::kFailed;
}

}  // namespace kivovpn::network
