// Addresses and prefixes as the tunnel expectations write them ("10.8.0.2", "10.8.0.0/24",
// "fd00::2/64"), read into family, bytes and prefix length.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "windows/runner/platform/network/network_interfaces.h"

namespace kivovpn::network {

struct ParsedAddress {
  platform::IpAddress address;  // an IPv4 address in the first 4 bytes, the rest zero
  uint32_t prefix_length = 0;   // 0 when no prefix was asked for
  bool operator==(const ParsedAddress&) const = default;
};

// 1 to 128 characters without NUL. Without prefix, anything from the first "/" on is ignored;
// with prefix, a "/" and a decimal length up to 32 (IPv4) or 128 (IPv6) must follow.
std::optional<ParsedAddress> ParseAddressOrCidr(std::string_view text, bool with_prefix);

}  // namespace kivovpn::network
