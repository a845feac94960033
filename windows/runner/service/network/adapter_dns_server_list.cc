/*
 * Parses, checks, filters and removes repeats in one pass over the texts; the first bad one ends
 * the pass and discards the list built so far.
 */
#include "windows/runner/service/network/adapter_dns_server_list.h"

#include <algorithm>

#include "windows/runner/platform/network/ip_address_text.h"

namespace kivovpn::network {

std::optional<std::vector<platform::IpAddress>> BuildAdapterDnsServers(
    std::span<const std::string> servers, Ipv6DnsServers ipv6, std::string& error) {
  std::vector<platform::IpAddress> list;
  for (const auto& text : servers) {
    const auto address = platform::ParseIpAddress(text);
    const auto expected =
        text.find(':') != std::string::npos ? platform::IpFamily::kIpv6 : platform::IpFamily::kIpv4;
    if (!address || address->family != expected) {
      error = kInvalidAdapterDnsAddressText;
      return std::nullopt;
    }
    // This comes after the check, so a malformed IPv6 text fails the whole list even when IPv6
    // servers are left out.
    if (address->family == platform::IpFamily::kIpv6 && ipv6 == Ipv6DnsServers::kLeftOut) continue;
    if (std::find(list.begin(), list.end(), *address) == list.end()) list.push_back(*address);
  }
  return list;
}

}  // namespace kivovpn::network
