// IP addresses as text: the standard forms that inet_pton reads and inet_ntop writes, for the
// stores and checks that keep addresses as text (DNS server lists, expectations).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "windows/runner/platform/network/ip_address.h"

namespace kivovpn::platform {

// Dotted IPv4 first, then IPv6 (no scope suffix); empty for anything else, a NUL included.
std::optional<IpAddress> ParseIpAddress(std::string_view text);

// The canonical text: dotted IPv4, compressed lower-case IPv6.
std::string FormatIpAddress(const IpAddress& address);

// The same for the four bytes of an IPv4 address; false unless `text` is a dotted IPv4 address.
bool ParseIpv4Address(std::string_view text, std::array<uint8_t, 4>& address);
std::string FormatIpv4Address(const std::array<uint8_t, 4>& address);

}  // namespace kivovpn::platform
