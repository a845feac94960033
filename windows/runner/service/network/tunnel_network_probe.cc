/*
 * Compares an expectation with the live adapter, address, route and DNS data and gives each area
 * its own verdict. ProbeTunnelNetworkState opens one connection and lends it to the checks in
 * turn; they share nothing else that changes, so a failed read in one leaves the other verdicts
 * standing. A kFailed says the state contradicts the expectation, kUnknown that it could not be
 * judged, and kSkipped that there was nothing to compare.
 */
#include "windows/runner/service/network/tunnel_network_probe.h"

#include <algorithm>
#include <cstdint>
#include <memory>

#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/network/adapter_dns_servers.h"
#include "windows/runner/service/network/nrpt_rule_servers.h"
#include "windows/runner/service/network/parse_address_or_cidr.h"

namespace kivovpn::network {
namespace {

using platform::DadState;
using platform::IpAddress;
using platform::IpFamily;
using platform::kErrorNotFound;
using platform::kErrorSuccess;
using platform::NetworkInterfaces;

// Larger tables are not evaluated.
constexpr size_t kMaxTableRows = 65536;
// At most this many of the adapter's DNS servers are compared.
constexpr size_t kMaxAdapterDnsServers = 256;
// Interface indexes are positive 32-bit numbers here: a larger LUID names no interface.
constexpr uint64_t kMaxInterfaceIndex = INT32_MAX;

using ServerList = std::optional<std::vector<IpAddress>>;

// The rows of the expected adapter: its LUID and its index are one number here, so a row
// belongs to it only when the expectation names the same number twice.
bool IsExpectedInterface(const TunnelNetworkExpectation& expectation, uint32_t index) {
  return index == expectation.interface_luid && index == expectation.interface_index;
}

CheckResult CheckAdapter(NetworkInterfaces* interfaces,
                         const TunnelNetworkExpectation& expectation) {
  // Must come before the cast below, which would cut a larger LUID down to another interface's
  // number: 0x100000002 would become 2. Such a LUID fails even without a connection.
  if (expectation.interface_luid > kMaxInterfaceIndex) return CheckResult::kFailed;
  if (interfaces == nullptr) return CheckResult::kUnknown;
  platform::NetworkLink link;
  const uint32_t error =
      interfaces->LinkByIndex(static_cast<uint32_t>(expectation.interface_luid), link);
  // Not found is a definite answer, the adapter is gone; any other error tells nothing about it.
  if (error == kErrorNotFound) return CheckResult::kFailed;
  if (error != kErrorSuccess) return CheckResult::kUnknown;
  // The link was looked up by LUID, so this comparison also fails an expectation whose LUID and
  // index differ.
  return link.index == expectation.interface_index && link.operationally_up ? CheckResult::kPassed
                                                                            : CheckResult::kFailed;
}

void CheckAddresses(NetworkInterfaces* interfaces, const TunnelNetworkExpectation& expectation,
                    TunnelNetworkObservation& observation) {
  std::vector<platform::UnicastAddress> rows;
  if (interfaces == nullptr || interfaces->ListUnicastAddresses(rows) != kErrorSuccess ||
      rows.size() > kMaxTableRows) {
    return;  // both stay unknown
  }
  // Both families are judged on the same rows, so the two verdicts describe one reading of the
  // table.
  const AddressCheck ipv4 = CheckTunnelAddresses(expectation, IpFamily::kIpv4, rows);
  const AddressCheck ipv6 = CheckTunnelAddresses(expectation, IpFamily::kIpv6, rows);
  observation.ipv4_addresses = ipv4.result;
  observation.ipv4_addresses_present = ipv4.present;
  observation.ipv6_addresses = ipv6.result;
  observation.ipv6_addresses_present = ipv6.present;
}

// A tunnel's route is in the main table or in the tunnel's own, where it keeps the routes its
// own packets must not take.
CheckResult CheckRoutes(NetworkInterfaces* interfaces,
                        const TunnelNetworkExpectation& expectation) {
  std::vector<platform::NetworkRoute> rows;
  std::vector<platform::NetworkRoute> own_table;
  // The reads come before the test for an empty expectation, so an unreadable table gives kUnknown
  // even when no route is expected. The limit is on the sum: 40000 and 30000 rows are too many
  // together.
  if (interfaces == nullptr || interfaces->ListRoutes(rows) != kErrorSuccess ||
      interfaces->ListRoutesInTable(platform::kTunnelRouteTable, own_table) != kErrorSuccess ||
      rows.size() + own_table.size() > kMaxTableRows) {
    return CheckResult::kUnknown;
  }
  rows.insert(rows.end(), own_table.begin(), own_table.end());
  if (expectation.routes.empty()) return CheckResult::kSkipped;
  std::vector<ParsedAddress> expected;
  // All texts are parsed before any is compared, so one that does not parse gives kUnknown even
  // where another route is missing.
  for (const auto& text : expectation.routes) {
    const auto route = ParseAddressOrCidr(text, true);
    if (!route) return CheckResult::kUnknown;
    expected.push_back(*route);
  }
  for (const auto& route : expected) {
    const bool found = std::any_of(rows.begin(), rows.end(), [&](const platform::NetworkRoute& row) {
      return IsExpectedInterface(expectation, row.interface_index) &&
             row.destination.address == route.address &&
             row.destination.length == route.prefix_length;
    });
    if (!found) return CheckResult::kFailed;
  }
  return CheckResult::kPassed;
}

// The expected adapter's DNS servers as the adapters list shows them; an adapter that is not in
// the list has none, and so entries the store still holds for vanished interfaces are ignored.
ServerList ReadAdapterDnsServers(NetworkInterfaces* interfaces,
                                 const TunnelNetworkExpectation& expectation,
                                 const platform::SystemPaths& paths) {
  std::vector<platform::NetworkLink> links;
  if (interfaces == nullptr || interfaces->ListLinks(links) != kErrorSuccess) return std::nullopt;
  const bool listed = std::any_of(links.begin(), links.end(), [&](const platform::NetworkLink& l) {
    return IsExpectedInterface(expectation, l.index);
  });
  std::vector<IpAddress> servers;
  // An empty list is not the same as none: CheckTunnelDnsServers turns empty into kFailed and
  // nullopt into kUnknown.
  if (!listed) return servers;
  if (platform::AdapterDnsServers(paths).Get(expectation.interface_index, servers) !=
      kErrorSuccess) {
    return std::nullopt;
  }
  // An expected server found only beyond the first 256 counts as missing.
  if (servers.size() > kMaxAdapterDnsServers) servers.resize(kMaxAdapterDnsServers);
  return servers;
}

ServerList ReadNrptServers(const TunnelNetworkExpectation& expectation,
                           const platform::SystemPaths& paths) {
  const auto parsed = ReadNrptRuleServers(paths, expectation.nrpt_rule_name);
  if (!parsed) return std::nullopt;
  std::vector<IpAddress> servers;
  for (const auto& server : *parsed) servers.push_back(server.address);
  return servers;
}

CheckResult CheckDns(NetworkInterfaces* interfaces, const TunnelNetworkExpectation& expectation,
                     const platform::SystemPaths& paths) {
  // The cast accepts any number, since the enum's underlying type is fixed. A mode of 7 matches no
  // case below and ends at the last return as kUnknown, or as kSkipped when no servers are
  // expected.
  const auto mode = static_cast<DnsCheckMode>(expectation.dns_check_mode);
  ServerList adapter;
  if (mode != DnsCheckMode::kNrpt) adapter = ReadAdapterDnsServers(interfaces, expectation, paths);
  ServerList nrpt;
  // Without a rule name the list stays nullopt, so the rule's side is judged kUnknown, not
  // kFailed.
  if (mode != DnsCheckMode::kAdapter && !expectation.nrpt_rule_name.empty() &&
      !expectation.dns_servers.empty()) {
    nrpt = ReadNrptServers(expectation, paths);
  }
  if (expectation.dns_servers.empty()) return CheckResult::kSkipped;
  switch (mode) {
    case DnsCheckMode::kAdapter:
      return CheckTunnelDnsServers(expectation.dns_servers, adapter);
    case DnsCheckMode::kNrpt:
      return CheckTunnelDnsServers(expectation.dns_servers, nrpt);
    case DnsCheckMode::kBoth: {
      const CheckResult by_adapter = CheckTunnelDnsServers(expectation.dns_servers, adapter);
      const CheckResult by_rule = CheckTunnelDnsServers(expectation.dns_servers, nrpt);
      // A definite failure outweighs an unknown: kFailed with kUnknown gives kFailed, while
      // kPassed with kUnknown gives kUnknown.
      if (by_adapter == CheckResult::kFailed || by_rule == CheckResult::kFailed) {
        return CheckResult::kFailed;
      }
      if (by_adapter == CheckResult::kPassed && by_rule == CheckResult::kPassed) {
        return CheckResult::kPassed;
      }
      return CheckResult::kUnknown;
    }
  }
  return CheckResult::kUnknown;
}

}  // namespace

AddressCheck CheckTunnelAddresses(const TunnelNetworkExpectation& expectation, IpFamily family,
                                  const std::vector<platform::UnicastAddress>& rows) {
  std::vector<IpAddress> kept;
  for (const auto& text : expectation.addresses) {
    const auto parsed = ParseAddressOrCidr(text, false);
    // Parsing comes before the family test, so one bad text makes the verdict kUnknown for both
    // families, whichever it was meant for.
    if (!parsed) return {};
    // Duplicates are dropped because the number found is compared with kept.size() at the end; an
    // address listed twice must count once on both sides.
    if (parsed->address.family == family &&
        std::find(kept.begin(), kept.end(), parsed->address) == kept.end()) {
      kept.push_back(parsed->address);
    }
  }
  // The count is 0 and not absent: the check was evaluated, there was just no address of this
  // family.
  if (kept.empty()) return {CheckResult::kSkipped, 0};
  uint32_t present = 0;
  for (const auto& address : kept) {
    bool usable = false;
    bool unusable = false;
    // No early exit on a match: a later row holding the same address in another state must still
    // be able to rule it out.
    for (const auto& row : rows) {
      if (!IsExpectedInterface(expectation, row.interface_index) ||
          !(row.address.address == address)) {
        continue;
      }
      if (row.dad_state == DadState::kTentative || row.dad_state == DadState::kPreferred) {
        usable = true;
      } else {
        unusable = true;
      }
    }
    if (usable && !unusable) ++present;
  }
  // With two expected addresses and one usable, the result is kFailed with a count of 1.
  return {present == kept.size() ? CheckResult::kPassed : CheckResult::kFailed, present};
}

CheckResult CheckTunnelDnsServers(const std::vector<std::string>& expected,
                                  const ServerList& observed) {
  if (!observed) return CheckResult::kUnknown;
  std::vector<IpAddress> servers;
  for (const auto& text : expected) {
    const auto parsed = ParseAddressOrCidr(text, false);
    if (!parsed) return CheckResult::kUnknown;
    servers.push_back(parsed->address);
  }
  // Placed after the parse loop, so a bad expected text gives kUnknown and not kFailed. Without
  // this line an empty expected list would pass against an empty observed one, as all_of over
  // nothing is true.
  if (observed->empty()) return CheckResult::kFailed;
  const bool all_found = std::all_of(servers.begin(), servers.end(), [&](const IpAddress& server) {
    return std::find(observed->begin(), observed->end(), server) != observed->end();
  });
  return all_found ? CheckResult::kPassed : CheckResult::kFailed;
}

TunnelNetworkObservation ProbeTunnelNetworkState(const TunnelNetworkExpectation& expectation,
                                                 const platform::SystemPaths& paths) {
  TunnelNetworkObservation observation;
  // An expectation from a cleared slot has both numbers 0 and ends here. The verdicts are set by
  // hand because a new observation starts as kUnknown.
  if (expectation.interface_luid == 0 || expectation.interface_index == 0) {
    observation.adapter = observation.ipv4_addresses = observation.ipv6_addresses =
        observation.routes = observation.dns = CheckResult::kSkipped;
    return observation;
  }
  // Without a connection every table read fails, and each check it feeds stays unknown.
  uint32_t error = kErrorSuccess;
  const std::unique_ptr<NetworkInterfaces> interfaces = NetworkInterfaces::Open(error);
  // The checks only borrow the connection, which lives until this function returns; the pointer
  // may be null, and those that use it test for that.
  observation.adapter = CheckAdapter(interfaces.get(), expectation);
  CheckAddresses(interfaces.get(), expectation, observation);
  observation.routes = CheckRoutes(interfaces.get(), expectation);
  observation.dns = CheckDns(interfaces.get(), expectation, paths);
  return observation;
}

TunnelNetworkObservation ProbeTunnelNetworkState(const TunnelNetworkExpectation& expectation) {
  return ProbeTunnelNetworkState(expectation, platform::SystemPaths::FromEnvironment());
}

}  // namespace kivovpn::network
