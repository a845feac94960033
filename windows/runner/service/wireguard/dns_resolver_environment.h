// What one resolution takes from outside: the clock for its deadlines, the secure random source
// for query ids, the servers to ask and the account service's host name.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "windows/runner/common/account_service/api_host_name.h"
#include "windows/runner/platform/core/clock.h"
#include "windows/runner/platform/core/random.h"
#include "windows/runner/platform/core/system_paths.h"
#include "windows/runner/service/wireguard/dns_servers.h"

namespace kivovpn::wireguard {

struct DnsResolverEnvironment {
  const platform::Clock* clock = &platform::SystemClock();
  std::function<bool(std::span<uint8_t>)> random_bytes = platform::SecureRandomBytes;
  std::function<std::vector<DnsServer>()> collect_servers;
  std::string api_host_name{kDefaultApiHostName};
};

// The machine's: its clock and random source, the servers of its adapters (the protected
// tunnel's first, as `protected_tunnel_luid` names it) and the host name setting of `paths`.
DnsResolverEnvironment SystemDnsResolverEnvironment(
    const platform::SystemPaths& paths, std::function<uint64_t()> protected_tunnel_luid);

}  // namespace kivovpn::wireguard
