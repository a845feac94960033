/*
 * Turns the resolver's address texts into a short list of distinct candidates by parsing each
 * entry, formatting it back and comparing the results.
 */
#include "app/account/api_address_list.h"

#include <algorithm>

#include "app/runtime/failure.h"
#include "windows/runner/platform/network/ip_address_text.h"

namespace kivovpn::app {

std::vector<std::string> CheckApiAddressList(const std::vector<std::string>& entries) {
  // The count is taken before duplicates are dropped, so 17 copies of one address are refused.
  if (entries.size() > kMaxApiAddresses) throw FormatError("Invalid API address list.");
  std::vector<std::string> addresses;
  addresses.reserve(entries.size());
  for (const std::string& entry : entries) {
    const std::optional<platform::IpAddress> parsed = platform::ParseIpAddress(entry);
    // One unreadable entry fails the whole list; it is not skipped.
    if (!parsed) throw FormatError("Invalid API address.");
    // Two spellings of one IPv6 address are one candidate.
    std::string canonical = platform::FormatIpAddress(*parsed);
    if (std::find(addresses.begin(), addresses.end(), canonical) == addresses.end()) {
      addresses.push_back(std::move(canonical));
    }
  }
  return addresses;
}

const char* ApiAddressFamily(const std::string& address) {
  return address.find(':') != std::string::npos ? "ipv6" : "ipv4";
}

}  // namespace kivovpn::app
