// The DNS servers the resolver asks: those of the adapters that are up, the protected tunnel's
// first, each pinned to the interface of its adapter.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "windows/runner/platform/core/system_paths.h"
#include "windows/runner/platform/network/dns_client_socket.h"
#include "windows/runner/platform/network/network_interfaces.h"

namespace kivovpn::wireguard {

inline constexpr size_t kMaxDnsServers = 8;

struct DnsServer {
  platform::DnsServerAddress address;  // port 53
  uint32_t interface_index = 0;        // the adapter's interface index for the server's family
  bool operator==(const DnsServer&) const = default;
};

// One adapter as the resolver sees it, with its DNS servers in the adapter's order.
struct DnsAdapter {
  uint64_t luid = 0;
  bool operationally_up = false;
  bool loopback = false;
  uint32_t ipv4_interface_index = 0;
  uint32_t ipv6_interface_index = 0;
  std::vector<platform::IpAddress> servers;
};

// The servers to ask, in order: the adapter whose LUID is `protected_tunnel_luid` (when not 0)
// first, then every other adapter; adapters that are down or loopback and unusable server
// addresses are skipped, a server already taken is not taken again, and at most kMaxDnsServers.
std::vector<DnsServer> SelectDnsServers(const std::vector<DnsAdapter>& adapters,
                                        uint64_t protected_tunnel_luid);

// SelectDnsServers over the interfaces of the calling thread's namespace and the adapter-DNS
// store of `paths`; the protected tunnel's LUID comes from `protected_tunnel_luid` (the network
// protection's). Empty when the interfaces cannot be read.
std::vector<DnsServer> CollectDnsServers(const platform::SystemPaths& paths,
                                         const std::function<uint64_t()>& protected_tunnel_luid);

}  // namespace kivovpn::wireguard
