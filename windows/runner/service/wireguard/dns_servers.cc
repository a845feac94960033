/*
 * Turns the machine's network links into an ordered, bounded list of DNS servers to query.
 * CollectDnsServers reads the links and their stored server lists into DnsAdapter records and
 * hands them to SelectDnsServers, which has TakeAdapterServers filter them, the protected tunnel's
 * adapter first. Both passes append to one vector, so its order is the order of asking, and the
 * size limit and duplicate check span all adapters.
 */
#include "windows/runner/service/wireguard/dns_servers.h"

#include <algorithm>

#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/network/adapter_dns_servers.h"

namespace kivovpn::wireguard {
namespace {

using platform::IpAddress;
using platform::IpFamily;

bool IsUsableIpv4Server(const IpAddress& address) {
  const auto& b = address.bytes;
  const bool any = b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0;
  const bool broadcast = b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255;
  // The mask keeps the top four bits, so 224 to 239 in the first byte match and 240 does not.
  const bool multicast = (b[0] & 0xF0) == 0xE0;
  return !any && !broadcast && !multicast;
}

bool IsUsableIpv6Server(const IpAddress& address) {
  const auto& b = address.bytes;
  if (std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; })) return false;
  if (b[0] == 0xFF) return false;
  // fec0:0:0:ffff::1 to ::3, the old site-local resolver addresses Windows lists when it has none.
  constexpr uint8_t kSiteLocalPrefix[] = {0xFE, 0xC0, 0, 0, 0, 0, 0xFF, 0xFF};
  // The last byte is tested apart from the zero run before it: an address ending in ::3 is
  // refused, one ending in ::4 is kept.
  const bool site_local_resolver =
      std::equal(std::begin(kSiteLocalPrefix), std::end(kSiteLocalPrefix), b.begin()) &&
      std::all_of(b.begin() + 8, b.end() - 1, [](uint8_t x) { return x == 0; }) && b[15] >= 1 &&
      b[15] <= 3;
  return !site_local_resolver;
}

bool IsLinkLocalIpv6(const IpAddress& address) {
  // This is fe80::/10: the second byte may run from 0x80 to 0xBF, and 0xC0 (site-local) falls
  // outside.
  return address.bytes[0] == 0xFE && (address.bytes[1] & 0xC0) == 0x80;
}

void TakeAdapterServers(const DnsAdapter& adapter, std::vector<DnsServer>& servers) {
  if (!adapter.operationally_up || adapter.loopback) return;
  for (const auto& address : adapter.servers) {
    if (servers.size() == kMaxDnsServers) return;
    DnsServer server;
    server.address.address = address;
    if (address.family == IpFamily::kIpv4) {
      if (!IsUsableIpv4Server(address)) continue;
      server.interface_index = adapter.ipv4_interface_index;
    } else {
      if (!IsUsableIpv6Server(address)) continue;
      server.interface_index = adapter.ipv6_interface_index;
      // The stored lists carry no scope; a link-local server is reached on its own adapter.
      if (IsLinkLocalIpv6(address)) server.address.scope_id = adapter.ipv6_interface_index;
    }
    // Equality includes the interface index, so one address listed by adapters 5 and 9 gives two
    // entries, each asked through its own interface.
    if (std::find(servers.begin(), servers.end(), server) == servers.end()) {
      servers.push_back(server);
    }
  }
}

}  // namespace

std::vector<DnsServer> SelectDnsServers(const std::vector<DnsAdapter>& adapters,
                                        uint64_t protected_tunnel_luid) {
  std::vector<DnsServer> servers;
  if (protected_tunnel_luid != 0) {
    for (const auto& adapter : adapters) {
      if (adapter.luid == protected_tunnel_luid) TakeAdapterServers(adapter, servers);
    }
  }
  for (const auto& adapter : adapters) {
    // Skips the adapter the first pass took; with no protected tunnel that pass did not run, so
    // here every adapter is taken, even one whose LUID is 0.
    if (protected_tunnel_luid == 0 || adapter.luid != protected_tunnel_luid) {
      TakeAdapterServers(adapter, servers);
    }
  }
  return servers;
}

std::vector<DnsServer> CollectDnsServers(const platform::SystemPaths& paths,
                                         const std::function<uint64_t()>& protected_tunnel_luid) {
  uint32_t error = platform::kErrorSuccess;
  auto interfaces = platform::NetworkInterfaces::Open(error);
  std::vector<platform::NetworkLink> links;
  if (!interfaces || interfaces->ListLinks(links) != platform::kErrorSuccess) return {};
  const platform::AdapterDnsServers store(paths);
  std::vector<DnsAdapter> adapters;
  for (const auto& link : links) {
    DnsAdapter adapter;
    // The link index fills the LUID field too, so the value `protected_tunnel_luid` returns is
    // compared with link indexes.
    adapter.luid = link.index;
    adapter.operationally_up = link.operationally_up;
    adapter.loopback = link.loopback;
    adapter.ipv4_interface_index = link.index;
    adapter.ipv6_interface_index = link.index;
    // An adapter whose list cannot be read contributes no server; the others still count.
    if (store.Get(link.index, adapter.servers) != platform::kErrorSuccess) adapter.servers.clear();
    adapters.push_back(std::move(adapter));
  }
  // An unset callback counts as 0, which means no adapter goes first.
  return SelectDnsServers(adapters, protected_tunnel_luid ? protected_tunnel_luid() : 0);
}

}  // namespace kivovpn::wireguard
