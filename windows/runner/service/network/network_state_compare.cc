/*
 * Compares expected and observed network state and answers with a bit mask in which 0 means
 * agreement. CompareNetworkState is the tolerant core: it looks up each expected text among the
 * observed ones. CheckNetworkContract first brings the observed addresses and servers into
 * canonical text, runs that core, then adds stricter rules for tunnel addresses and prefix
 * lengths. Because the core matches plain text, both sides must be canonical before they reach it.
 */
#include "windows/runner/service/network/network_state_compare.h"

#include <algorithm>
#include <string>
#include <vector>

#include "windows/runner/service/network/canonical_prefix.h"
#include "windows/runner/service/network/command_control.h"

namespace kivovpn::network {
namespace {

bool AllObserved(const std::vector<std::string>& expected,
                 const std::vector<std::string>& observed) {
  // An empty expectation holds trivially, and one observed entry satisfies duplicate expected
  // ones.
  return std::all_of(expected.begin(), expected.end(), [&](const std::string& entry) {
    return std::find(observed.begin(), observed.end(), entry) != observed.end();
  });
}

platform::IpFamily FamilyOfText(const std::string& text) {
  return text.find(':') != std::string::npos ? platform::IpFamily::kIpv6
                                             : platform::IpFamily::kIpv4;
}

// Each address in canonical text, read as a host prefix of its family; false when one fails.
bool CanonicalizeAddresses(std::vector<std::string>& addresses) {
  for (auto& address : addresses) {
    const platform::IpFamily family = FamilyOfText(address);
    // `host` is a separate string because `address` is also the output of the call. "fd00::2"
    // becomes "fd00::2/128", an IPv4 address gets /32.
    const std::string host = address + "/" + std::to_string(MaxPrefixLength(family));
    uint32_t length = 0;
    // A failure leaves the earlier entries already rewritten, so callers should pass a list they
    // can discard.
    if (!CanonicalizePrefix(host, family, address, length)) return false;
  }
  return true;
}

}  // namespace

uint32_t CompareNetworkState(const NetworkLists& expected, const NetworkLists& observed,
                             AdapterCondition adapter, DnsRuleReading dns_rule) {
  uint32_t mask = 0;
  if (adapter == AdapterCondition::kFails) mask |= kNetworkCheckAdapter;
  if (!AllObserved(expected.addresses, observed.addresses)) mask |= kNetworkCheckAddresses;
  if (!AllObserved(expected.routes, observed.routes)) mask |= kNetworkCheckRoutes;
  if (!AllObserved(expected.dns_servers, observed.dns_servers)) mask |= kNetworkCheckDns;
  if (!expected.dns_servers.empty() && dns_rule == DnsRuleReading::kUnreadable) {
    mask |= kNetworkCheckDnsUnreadable;
  }
  return mask;
}

uint32_t CommandControl::CheckNetworkContract(
    const NetworkLists& observed, const std::vector<uint32_t>& observed_prefix_lengths) const {
  if (!contract_recorded) return kNetworkCheckNoContract;
  NetworkLists canonical = observed;
  // Text that is no address ends the check with this bit alone; routes and DNS are then not
  // compared.
  if (!CanonicalizeAddresses(canonical.addresses)) return kNetworkCheckAddresses;
  if (!CanonicalizeAddresses(canonical.dns_servers)) return kNetworkCheckDns;
  // Adapter and DNS rule state are not inputs of this check, so passing values are given and their
  // bits cannot appear.
  uint32_t mask =
      CompareNetworkState(expected, canonical, AdapterCondition::kHolds, DnsRuleReading::kReadable);
  // The equal sizes also make the index into canonical.addresses valid in the loop.
  bool prefixes_hold = observed_prefix_lengths.size() == canonical.addresses.size() &&
                       observed_prefix_lengths.size() == expected_prefix_lengths.size();
  for (size_t i = 0; prefixes_hold && i < observed_prefix_lengths.size(); ++i) {
    const uint32_t length = observed_prefix_lengths[i];
    // The range depends on the family: 0 fails for both, while 33 fails for IPv4 and passes for
    // IPv6.
    prefixes_hold = length >= 1 && length <= MaxPrefixLength(FamilyOfText(canonical.addresses[i]));
  }
  // The addresses must be the contract's, in its order.
  if (canonical.addresses != expected.addresses || !prefixes_hold) mask |= kNetworkCheckAddresses;
  return mask;
}

}  // namespace kivovpn::network
