// The tunnel's settings as the tun builder records them once the server's reply is in: layer,
// remote, tunnel addresses, redirect-gateway, routes, DNS, WINS, MTU. The host's tunnel setup
// reads this record; BuildTunBuilderCapture fills it from the profile and the pushed options.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "windows/runner/ovpn/client/profile.h"
#include "windows/runner/ovpn/push_options.h"

namespace kivovpn::ovpn {

// redirect-gateway flag bits.
inline constexpr uint32_t kRedirectEnable = 1u << 0;
inline constexpr uint32_t kRedirectRerouteGw = 1u << 1;
inline constexpr uint32_t kRedirectLocal = 1u << 2;
inline constexpr uint32_t kRedirectAutoLocal = 1u << 3;
inline constexpr uint32_t kRedirectDef1 = 1u << 4;
inline constexpr uint32_t kRedirectBypassDhcp = 1u << 5;
inline constexpr uint32_t kRedirectBypassDns = 1u << 6;
inline constexpr uint32_t kRedirectBlockLocal = 1u << 7;
inline constexpr uint32_t kRedirectIpv4 = 1u << 8;
inline constexpr uint32_t kRedirectIpv6 = 1u << 9;

struct TunRemoteAddress {
  std::string address;
  bool ipv6 = false;
};

struct TunAddress {
  std::string address;
  uint32_t prefix_length = 0;
  std::string gateway;
  bool ipv6 = false;
  bool net30 = false;
  int metric = -1;
};

struct TunRerouteGateway {
  bool ipv4 = false;
  bool ipv6 = false;
  uint32_t flags = 0;
};

struct TunRoute {
  std::string address;
  uint32_t prefix_length = 0;
  int metric = -1;
  bool ipv6 = false;
};

enum class DnsSecurity : uint8_t { kUnset, kNo, kYes, kOptional };
enum class DnsTransport : uint8_t { kUnset, kPlain, kHttps, kTls };

struct DnsAddress {
  std::string address;
  uint16_t port = 0;
};

struct DnsServer {
  std::vector<DnsAddress> addresses;
  std::vector<std::string> domains;
  DnsSecurity dnssec = DnsSecurity::kUnset;
  DnsTransport transport = DnsTransport::kUnset;
};

struct DnsOptions {
  bool from_dhcp_options = false;
  std::vector<std::string> search_domains;
  std::map<int, DnsServer> servers;  // keyed by priority
};

struct TunBuilderCapture {
  int layer = 3;
  TunRemoteAddress remote_address;
  std::vector<TunAddress> tunnel_addresses;
  int tunnel_address_index_ipv4 = -1;
  int tunnel_address_index_ipv6 = -1;
  TunRerouteGateway reroute_gw;
  bool block_ipv6 = false;
  bool block_outside_dns = false;
  int route_metric_default = -1;
  std::vector<TunRoute> add_routes;
  std::vector<TunRoute> exclude_routes;
  DnsOptions dns_options;
  std::vector<std::string> wins_servers;
  std::string proxy_auto_config_url;
  uint32_t mtu = 1500;
  std::string session_name;
};

// Fills the record; false with `error` when the pushed addressing cannot be used (no IPv4
// ifconfig, a netmask that is not a prefix, an unparsable route).
bool BuildTunBuilderCapture(const Profile& profile, const PushOptions& pushed,
                            const std::string& remote_address, TunBuilderCapture& capture,
                            std::string& error);

}  // namespace kivovpn::ovpn
