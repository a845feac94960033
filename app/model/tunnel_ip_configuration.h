// The tunnel's addresses, allowed IPs and IP families as a device reply gives them: single-stack
// IPv4, or exactly the two shapes that say IPv4-only or dual stack; and the address rules they use.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/model/models.h"

namespace kivovpn::app {

struct TunnelIpConfiguration {
  std::vector<std::string> addresses;
  std::vector<std::string> allowed_ips;
  std::vector<IpFamily> ip_families;
};

// Exactly one "/", a prefix of 0 to 32 in decimal digits, an IPv4 address before it.
bool IsIpv4Cidr(std::string_view text);

// Exactly one "/", the prefix "128", an IPv6 address in fc00::/7 before it.
bool IsUlaIpv6HostCidr(std::string_view text);

// A list whose every element is text; FormatError "Configuration réseau invalide." otherwise
// (a missing value included).
std::vector<std::string> NetworkStringList(const Json* value);

// From the reply `object`, its `primary_address` and the allowed IPs read so far: "addresses" and
// "ip_families" both absent, or both present in one of the two accepted shapes (when "allowed_ips"
// is present it is read again then). FormatError "Configuration réseau invalide." otherwise.
TunnelIpConfiguration ParseTunnelIpConfiguration(const Json& object,
                                                 std::string_view primary_address,
                                                 std::vector<std::string> allowed_ips);

}  // namespace kivovpn::app
