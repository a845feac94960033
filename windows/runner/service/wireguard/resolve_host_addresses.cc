/*
 * Resolves a host name to address texts by asking the collected DNS servers in turn under one
 * shared deadline. The binary answers are formatted only after the last query, so a false return
 * leaves `addresses` empty.
 */
#include "windows/runner/service/wireguard/resolve_host_addresses.h"

#include "windows/runner/common/account_service/host_name.h"
#include "windows/runner/platform/network/ip_address_text.h"
#include "windows/runner/service/wireguard/query_dns_server.h"

namespace kivovpn::wireguard {

bool ResolveHostAddresses(const DnsResolverEnvironment& environment, std::string_view host,
                          DnsAddressScope scope, uint64_t caller_deadline,
                          std::vector<std::string>& addresses) {
  addresses.clear();
  std::string name;
  if (!IsValidHostName(host, name)) return false;
  const platform::Clock& clock = *environment.clock;
  const uint64_t now = clock.NowMs();
  uint64_t deadline = now + kDnsResolutionBudgetMs;
  // The caller can only shorten the budget: starting at 10000, a caller deadline of 12000 replaces
  // 16000, while 20000 changes nothing.
  if (caller_deadline != 0 && caller_deadline < deadline) deadline = caller_deadline;
  // True only when the caller's deadline has already come; returning here avoids reading the
  // adapters for nothing.
  if (now >= deadline) return false;

  const std::vector<DnsServer> servers =
      environment.collect_servers ? environment.collect_servers() : std::vector<DnsServer>{};
  if (servers.empty()) return false;
  std::vector<platform::IpAddress> answers;
  for (const auto& server : servers) {
    // False here is a hard failure, so no further server is tried and addresses this one already
    // gave are dropped.
    if (!QueryDnsServer(environment, name, scope, deadline, server, answers)) return false;
    // The first server that knows the name answers for all; nothing is merged across servers.
    if (!answers.empty() || clock.NowMs() >= deadline) break;
  }
  for (const auto& address : answers) addresses.push_back(platform::FormatIpAddress(address));
  return !addresses.empty();
}

bool ResolveApiHost(const DnsResolverEnvironment& environment,
                    std::vector<std::string>& addresses) {
  return ResolveHostAddresses(environment, environment.api_host_name, DnsAddressScope::kPublicOnly,
                              0, addresses);
}

}  // namespace kivovpn::wireguard
