// IP addresses as text: the standard forms that inet_pton reads and inet_ntop writes, for the
// stores and checks that keep addresses as text (DNS server lists, expectations).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "windows/runner/platform/network_interfaces.h"

namespace kivovpn::platform {

// Dotted IPv4 first, then IPv6 (no scope suffix); empty for anything else, a NUL included.
std::optional<IpAddress> ParseIpAddress(std::string_view text);

// The canonical text: dotted IPv4, compressed lower-case IPv6.
std::string FormatIpAddress(const IpAddress& address);

}  // namespace kivovpn::platform
