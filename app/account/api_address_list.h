// The account service's addresses as the privileged side's resolver answers them: checked before
// any of them is connected to.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace kivovpn::app {

inline constexpr size_t kMaxApiAddresses = 16;

// At most 16 entries, each an IPv4 or IPv6 address text; the first occurrence of each address is
// kept, in the order received, in its canonical text. Throws FormatError ("Invalid API address
// list.", "Invalid API address.").
std::vector<std::string> CheckApiAddressList(const std::vector<std::string>& entries);

// "ipv6" for an address with a colon, else "ipv4".
const char* ApiAddressFamily(const std::string& address);

}  // namespace kivovpn::app
