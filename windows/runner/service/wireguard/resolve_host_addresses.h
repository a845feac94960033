// Host names resolved by the service itself over the adapters' DNS servers (the kill switch lets
// the service's own queries through): the account service's host and WireGuard endpoints.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "windows/runner/service/wireguard/dns_resolver_environment.h"
#include "windows/runner/service/wireguard/dns_response.h"

namespace kivovpn::wireguard {

// A resolution gives up this long after it starts, or at an earlier caller deadline.
inline constexpr uint64_t kDnsResolutionBudgetMs = 6000;

// The servers are asked in order until one yields an address; `addresses` gets the text forms
// (IPv4 first, as found, at most 8). `caller_deadline` is a tick count of the environment's clock,
// 0 for none. True when at least one address was found.
bool ResolveHostAddresses(const DnsResolverEnvironment& environment, std::string_view host,
                          DnsAddressScope scope, uint64_t caller_deadline,
                          std::vector<std::string>& addresses);

// The account service's host, public addresses only, no caller deadline.
bool ResolveApiHost(const DnsResolverEnvironment& environment, std::vector<std::string>& addresses);

}  // namespace kivovpn::wireguard
