// The check of an IPv4 "address/length" text, as the connect operation checks a requested tunnel
// address and as the setup writes an address with its netmask.
#pragma once

#include <string>
#include <string_view>

namespace kivovpn::network {

// True only for a dotted IPv4 address of 1 to 15 characters, one '/', and 1 or 2 decimal digits
// up to 32; then `address` is the part before the '/' as written and `netmask` the dotted mask of
// that many leading one bits. False leaves both as they were.
bool ParseIpv4Cidr(std::string_view text, std::string& address, std::string& netmask);

}  // namespace kivovpn::network
