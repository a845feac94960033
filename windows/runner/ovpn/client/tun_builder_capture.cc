/*
 * Turns the profile and the server's pushed options into one TunBuilderCapture.
 * BuildTunBuilderCapture clears the record, settles the blocking switches, then adds the IPv4
 * address, the IPv6 address, redirect flags, routes, DNS, WINS and MTU. The order matters: the
 * IPv6 parts depend on the blocking switch, and the routes read the gateway of the IPv4 address.
 * Unusable IPv4 addressing or an unusable IPv4 route stops the work with a message, leaving the
 * record partly filled.
 */
#include "windows/runner/ovpn/client/tun_builder_capture.h"

#include <bit>
#include <optional>

#include "windows/runner/platform/network/ip_address_text.h"

namespace kivovpn::ovpn {
namespace {

// The prefix length of a dotted netmask; nullopt unless its one bits are contiguous.
std::optional<uint32_t> PrefixOfNetmask(const std::string& netmask) {
  std::array<uint8_t, 4> bytes{};
  if (!platform::ParseIpv4Address(netmask, bytes)) return std::nullopt;
  const uint32_t mask = (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) |
                        (uint32_t{bytes[2]} << 8) | bytes[3];
  const uint32_t length = static_cast<uint32_t>(std::countl_one(mask));
  // A full mask of 32 ones must skip the shift, since shifting a 32-bit value by 32 is undefined
  // in C++.
  if (length < 32 && (mask << length) != 0) return std::nullopt;
  return length;
}

bool IsIpv4(const std::string& text) {
  std::array<uint8_t, 4> bytes{};
  return platform::ParseIpv4Address(text, bytes);
}

uint32_t RedirectFlags(const RedirectGateway& redirect) {
  // These two bits are set without a condition because the caller gets here only when the profile
  // or the server asked for a redirect.
  uint32_t flags = kRedirectEnable | kRedirectRerouteGw;
  if (redirect.local) flags |= kRedirectLocal;
  if (redirect.autolocal) flags |= kRedirectAutoLocal;
  if (redirect.def1) flags |= kRedirectDef1;
  if (redirect.bypass_dhcp) flags |= kRedirectBypassDhcp;
  if (redirect.bypass_dns) flags |= kRedirectBypassDns;
  if (redirect.block_local) flags |= kRedirectBlockLocal;
  if (!redirect.no_ipv4) flags |= kRedirectIpv4;
  if (redirect.ipv6) flags |= kRedirectIpv6;
  return flags;
}

// A side that says nothing leaves the other side's settings unchanged; when both speak, a flag set
// by either one is kept.
std::optional<RedirectGateway> Merge(const std::optional<RedirectGateway>& a,
                                     const std::optional<RedirectGateway>& b) {
  if (!a) return b;
  if (!b) return a;
  RedirectGateway merged = *a;
  merged.def1 |= b->def1;
  merged.local |= b->local;
  merged.autolocal |= b->autolocal;
  merged.bypass_dhcp |= b->bypass_dhcp;
  merged.bypass_dns |= b->bypass_dns;
  merged.block_local |= b->block_local;
  merged.ipv6 |= b->ipv6;
  // This flag takes something away, so it needs both sides: if one wants IPv4 redirected, IPv4
  // stays redirected.
  merged.no_ipv4 = a->no_ipv4 && b->no_ipv4;
  return merged;
}

bool AddIpv4Address(const PushOptions& pushed, TunBuilderCapture& capture, std::string& error) {
  if (!pushed.ifconfig || !IsIpv4(pushed.ifconfig->local)) {
    error = "the server pushed no IPv4 address";
    return false;
  }
  TunAddress address;
  address.address = pushed.ifconfig->local;
  // A server that pushes no topology gets net30, which decides how the second ifconfig value is
  // read: as a netmask for subnet, as the peer's address otherwise.
  switch (pushed.topology.value_or(Topology::kNet30)) {
    case Topology::kSubnet: {
      const std::optional<uint32_t> prefix = PrefixOfNetmask(pushed.ifconfig->remote_or_mask);
      if (!prefix) {
        error = "pushed netmask " + pushed.ifconfig->remote_or_mask + " is not a prefix";
        return false;
      }
      address.prefix_length = *prefix;
      // The gateway is optional here; a missing or unparsable one leaves the field empty and is
      // not an error.
      if (pushed.route_gateway && IsIpv4(*pushed.route_gateway)) {
        address.gateway = *pushed.route_gateway;
      }
      break;
    }
    case Topology::kNet30:
      address.prefix_length = 30;
      address.net30 = true;
      address.gateway = pushed.ifconfig->remote_or_mask;
      break;
    case Topology::kP2p:
      address.prefix_length = 32;
      address.gateway = pushed.ifconfig->remote_or_mask;
      break;
  }
  // Taken before the push_back, so the size is the position the new address is about to get.
  capture.tunnel_address_index_ipv4 = static_cast<int>(capture.tunnel_addresses.size());
  capture.tunnel_addresses.push_back(std::move(address));
  return true;
}

// Must run after AddIpv4Address has succeeded: until then the index is -1 and the lookup below
// would be out of range.
bool AddIpv4Routes(const PushOptions& pushed, const std::string& remote_address,
                   TunBuilderCapture& capture, std::string& error) {
  const std::string& vpn_gateway =
      capture.tunnel_addresses[static_cast<size_t>(capture.tunnel_address_index_ipv4)].gateway;
  for (const PushedRoute& route : pushed.routes) {
    // Works on a copy, so keywords are replaced for the record while the error message still
    // quotes the route as the server sent it.
    std::string network = route.network;
    if (network == "vpn_gateway") network = vpn_gateway;
    if (network == "remote_host") network = remote_address;
    // Routes toward the local network's gateway are the host's own business.
    if (network == "net_gateway") continue;
    // Comes after the net_gateway skip, so the netmask of a skipped route is not judged.
    const std::optional<uint32_t> prefix = PrefixOfNetmask(route.netmask);
    if (!IsIpv4(network) || !prefix) {
      error = "pushed route " + route.network + " " + route.netmask + " is not usable";
      return false;
    }
    TunRoute added;
    added.address = network;
    added.prefix_length = *prefix;
    // -1 means that the route has no metric of its own; the pushed default is recorded separately
    // in route_metric_default.
    added.metric = route.metric ? static_cast<int>(*route.metric) : -1;
    capture.add_routes.push_back(std::move(added));
  }
  return true;
}

}  // namespace

bool BuildTunBuilderCapture(const Profile& profile, const PushOptions& pushed,
                            const std::string& remote_address, TunBuilderCapture& capture,
                            std::string& error) {
  // A record reused after a reconnection must not keep addresses or routes of the earlier reply.
  capture = TunBuilderCapture{};
  capture.remote_address.address = remote_address;
  // Either side can switch blocking on and neither can switch it off for the other.
  capture.block_ipv6 = profile.block_ipv6 || pushed.block_ipv6;
  capture.block_outside_dns = profile.block_outside_dns || pushed.block_outside_dns;
  if (!AddIpv4Address(pushed, capture, error)) return false;
  if (pushed.ifconfig_ipv6 && !capture.block_ipv6) {
    TunAddress address;
    address.address = pushed.ifconfig_ipv6->address;
    address.prefix_length = pushed.ifconfig_ipv6->prefix;
    address.gateway = pushed.ifconfig_ipv6->remote;
    address.ipv6 = true;
    capture.tunnel_address_index_ipv6 = static_cast<int>(capture.tunnel_addresses.size());
    capture.tunnel_addresses.push_back(std::move(address));
  }
  if (const auto redirect = Merge(profile.redirect_gateway, pushed.redirect_gateway)) {
    capture.reroute_gw.flags = RedirectFlags(*redirect);
    capture.reroute_gw.ipv4 = !redirect->no_ipv4;
    capture.reroute_gw.ipv6 = redirect->ipv6;
  }
  if (pushed.route_metric) capture.route_metric_default = static_cast<int>(*pushed.route_metric);
  if (!AddIpv4Routes(pushed, remote_address, capture, error)) return false;
  if (!capture.block_ipv6) {
    for (const PushedRouteIpv6& route : pushed.routes_ipv6) {
      TunRoute added;
      added.address = route.network;
      added.prefix_length = route.prefix;
      added.metric = route.metric ? static_cast<int>(*route.metric) : -1;
      added.ipv6 = true;
      capture.add_routes.push_back(std::move(added));
    }
  }
  // All DNS addresses go into one server entry: the profile's first, then the pushed IPv4 ones,
  // then the pushed IPv6 ones unless IPv6 is blocked.
  DnsServer server;
  for (const std::string& address : profile.dns_servers) server.addresses.push_back({address, 0});
  for (const std::string& address : pushed.dns_servers) server.addresses.push_back({address, 0});
  if (!capture.block_ipv6) {
    for (const std::string& address : pushed.dns6_servers) server.addresses.push_back({address, 0});
  }
  capture.dns_options.from_dhcp_options = true;
  // Without any address no entry is made, so a reader of the map must expect it to be empty.
  if (!server.addresses.empty()) capture.dns_options.servers.emplace(0, std::move(server));
  capture.dns_options.search_domains = pushed.domains;
  capture.dns_options.search_domains.insert(capture.dns_options.search_domains.end(),
                                            pushed.search_domains.begin(),
                                            pushed.search_domains.end());
  // Of the remaining DHCP options only WINS has a place in the record; other kinds are passed
  // over.
  for (const PushedDhcpOption& option : pushed.other_dhcp_options) {
    if (option.kind == "WINS") {
      capture.wins_servers.insert(capture.wins_servers.end(), option.values.begin(),
                                  option.values.end());
    }
  }
  if (pushed.tun_mtu) capture.mtu = *pushed.tun_mtu;
  return true;
}

}  // namespace kivovpn::ovpn
