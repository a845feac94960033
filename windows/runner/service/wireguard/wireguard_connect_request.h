// A WireGuard connect as the application asks for it: the tunnel's addresses and DNS servers, the
// server's key and endpoint, the allowed IPs and the protection settings.
#pragma once

#include <string>
#include <vector>

#include "windows/runner/service/protection/network_protection_types.h"

namespace kivovpn::wireguard {

struct WireGuardConnectRequest {
  std::string address;                 // the tunnel's IPv4 address with its prefix length
  std::vector<std::string> addresses;  // the interface addresses (at least `address`)
  std::vector<std::string> dns;
  std::string server_public_key;
  std::string endpoint;  // host:port, an IPv6 host in square brackets
  std::vector<std::string> allowed_ips;
  protection::NetworkProtectionSettings settings;
};

}  // namespace kivovpn::wireguard
