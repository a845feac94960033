// What both tunnel modules' connect requests share: the number of DNS servers they may name, the
// default routes of a full tunnel and the prefix of the one host address a tunnel gets.
#pragma once

#include <cstddef>
#include <string_view>

namespace kivovpn::network {

inline constexpr size_t kMaxConnectDnsServers = 8;
inline constexpr std::string_view kDefaultRouteIpv4 = "0.0.0.0/0";
inline constexpr std::string_view kDefaultRouteIpv6 = "::/0";
inline constexpr std::string_view kIpv6HostPrefix = "/128";

}  // namespace kivovpn::network
