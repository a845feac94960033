// Compares what a tunnel's owner expects (adapter, addresses, routes, DNS servers) with the live
// network state of the calling thread's namespace and the machine's DNS stores.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "windows/runner/platform/core/system_paths.h"
#include "windows/runner/platform/network/network_interfaces.h"
#include "windows/runner/service/network/tunnel_network_expectation.h"

namespace kivovpn::network {

// Reads each table once (interface row, unicast addresses, routes, adapters with their DNS
// servers, the NRPT rule) and never fails: what cannot be read or parsed is kUnknown. The stores
// are those of `paths` (the machine root in production).
TunnelNetworkObservation ProbeTunnelNetworkState(const TunnelNetworkExpectation& expectation,
                                                 const platform::SystemPaths& paths);
TunnelNetworkObservation ProbeTunnelNetworkState(const TunnelNetworkExpectation& expectation);

struct AddressCheck {
  CheckResult result = CheckResult::kUnknown;
  std::optional<uint32_t> present;  // set when the result is not kUnknown
};

// The expected addresses of one family against the unicast rows of the expected interface: an
// address is present when a row holds it as tentative or preferred and none holds it otherwise.
AddressCheck CheckTunnelAddresses(const TunnelNetworkExpectation& expectation,
                                  platform::IpFamily family,
                                  const std::vector<platform::UnicastAddress>& rows);

// The expected servers against one observed list (empty when it could not be read): kUnknown for
// an unreadable list or an expected server that does not parse, kFailed when one is missing.
CheckResult CheckTunnelDnsServers(const std::vector<std::string>& expected,
                                  const std::optional<std::vector<platform::IpAddress>>& observed);

}  // namespace kivovpn::network
