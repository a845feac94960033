/*
 * Fills the resolver's environment for the real machine: servers are collected anew on each call
 * of collect_servers, through copies the lambda owns, while the host name is read once, here.
 */
#include "windows/runner/service/wireguard/dns_resolver_environment.h"

#include "windows/runner/common/account_service/api_host_name.h"

namespace kivovpn::wireguard {

DnsResolverEnvironment SystemDnsResolverEnvironment(
    const platform::SystemPaths& paths, std::function<uint64_t()> protected_tunnel_luid) {
  DnsResolverEnvironment environment;
  environment.collect_servers = [paths, luid = std::move(protected_tunnel_luid)] {
    return CollectDnsServers(paths, luid);
  };
  environment.api_host_name = ReadApiHostName(paths);
  return environment;
}

}  // namespace kivovpn::wireguard
