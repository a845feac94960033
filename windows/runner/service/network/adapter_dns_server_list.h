// The DNS servers the tunnel adapter gets when the resolver is not steered by an NRPT rule alone:
// checked, in canonical form and without repeats. They are set with AdapterDnsServers::Set for
// the tunnel's interface index (the setup step) and removed with AdapterDnsServers::Clear (the
// teardown step); the setup has set adapter DNS servers when the list is not empty.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "windows/runner/platform/network/network_interfaces.h"

namespace kivovpn::network {

inline constexpr std::string_view kInvalidAdapterDnsAddressText = "invalid adapter DNS address";

enum class Ipv6DnsServers { kKept, kLeftOut };

// Each text must be an address (IPv6 when it holds ':', else IPv4, no NUL), else nothing and
// `error` says kInvalidAdapterDnsAddressText. IPv6 servers are dropped with kLeftOut; a server
// given twice (same family and bytes) counts once; the order is kept.
std::optional<std::vector<platform::IpAddress>> BuildAdapterDnsServers(
    std::span<const std::string> servers, Ipv6DnsServers ipv6, std::string& error);

}  // namespace kivovpn::network
