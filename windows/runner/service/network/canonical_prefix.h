// Address prefixes as the network checks compare them: the canonical text of "address/length"
// (the address is not masked), and a prefix with its host bits cleared (what a route stores).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "windows/runner/platform/network/network_interfaces.h"

namespace kivovpn::network {

// "<address>/<length>": no NUL, a '/' that is not the first character, one or more decimal digits
// after it up to 32 (IPv4) or 128 (IPv6), and an address of the family before it. Gives the
// address in canonical text ("2001:DB8::0001/64" gives "2001:db8::1" and 64); false leaves both
// outputs as they were.
bool CanonicalizePrefix(std::string_view text, platform::IpFamily family, std::string& address,
                        uint32_t& prefix_length);

// The prefix's destination with every bit from the length on cleared.
platform::IpPrefix ClearHostBits(const platform::IpPrefix& prefix);

// The address `text` names when it is one of that family (no NUL), else nothing.
std::optional<platform::IpAddress> ParseAddressInFamily(std::string_view text,
                                                        platform::IpFamily family);

// 32 or 128.
uint8_t MaxPrefixLength(platform::IpFamily family);

}  // namespace kivovpn::network
