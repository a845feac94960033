// Asking one DNS server for a name's A and then AAAA records, following CNAME targets when the
// scope allows, every exchange bounded by the resolution's deadline.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "windows/runner/platform/network/network_interfaces.h"
#include "windows/runner/service/wireguard/dns_resolver_environment.h"
#include "windows/runner/service/wireguard/dns_response.h"
#include "windows/runner/service/wireguard/dns_servers.h"

namespace kivovpn::wireguard {

// Each exchange gets at most this long, and never past the resolution's deadline.
inline constexpr uint64_t kDnsExchangeBudgetMs = 1000;
// Queries for one record type and server when following CNAME targets.
inline constexpr size_t kMaxQueriesPerType = 8;

// Appends the addresses found (at most kMaxResolvedAddresses in all) to `answers`. A server that
// does not answer in time or answers badly only ends that record type; false is a hard failure
// (no random query id, no query) that ends the whole resolution.
bool QueryDnsServer(const DnsResolverEnvironment& environment, std::string_view name,
                    DnsAddressScope scope, uint64_t deadline, const DnsServer& server,
                    std::vector<platform::IpAddress>& answers);

}  // namespace kivovpn::wireguard
