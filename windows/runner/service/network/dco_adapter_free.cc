/*
 * Decides whether an interface carries nothing beyond link-local addresses and the routes the
 * system adds by itself. It lists the whole machine's addresses and routes, skips the rows of
 * other interfaces and answers false at the first row outside the tables. A reserved index or a
 * failed listing also gives false, while an interface with no rows at all is free.
 */
#include "windows/runner/service/network/dco_adapter_free.h"

#include <vector>

#include "windows/runner/platform/network/ip_address_text.h"
#include "windows/runner/service/network/setup.h"

namespace kivovpn::network {
namespace {

using platform::IpFamily;
using platform::IpPrefix;

struct Range {
  const char* address;
  uint8_t length;      // bits of the range the destination shares
  uint8_t min_length;  // the least prefix length a route may have
  uint8_t max_length;  // the most
};

// The routes the system puts on every interface by itself.
constexpr Range kSystemRoutes[] = {
    {"224.0.0.0", 4, 4, 4}, {"255.255.255.255", 32, 32, 32}, {"169.254.0.0", 16, 16, 32},
    {"ff00::", 8, 8, 128},  {"fe80::", 10, 64, 128},
};
constexpr Range kLinkLocalAddresses[] = {{"169.254.0.0", 16, 0, 32}, {"fe80::", 10, 0, 128}};

// Compares from the highest bit of each byte down. For fe80:: with 10 bits that is byte 0 and the
// top two bits of byte 1, so febf:: matches and fec0:: does not.
bool SharesLeadingBits(const platform::IpAddress& address, const platform::IpAddress& range,
                       uint8_t bits) {
  if (address.family != range.family) return false;
  for (uint8_t bit = 0; bit < bits; ++bit) {
    const uint8_t mask = static_cast<uint8_t>(0x80u >> (bit % 8));
    if ((address.bytes[bit / 8] & mask) != (range.bytes[bit / 8] & mask)) return false;
  }
  return true;
}

template <size_t N>
bool InAnyRange(const IpPrefix& prefix, const Range (&ranges)[N]) {
  for (const auto& range : ranges) {
    const auto start = platform::ParseIpAddress(range.address);
    // Both the leading bits and the prefix length must fit: a route to fe80::/64 passes, while
    // fe80::/10 fails because 10 is below the minimum of 64.
    if (start && SharesLeadingBits(prefix.address, *start, range.length) &&
        prefix.length >= range.min_length && prefix.length <= range.max_length) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool IsDcoAdapterFree(platform::NetworkInterfaces& interfaces, uint32_t interface_index) {
  if (interface_index == 0 || interface_index == kNoVpnInterface) return false;
  std::vector<platform::UnicastAddress> addresses;
  std::vector<platform::NetworkRoute> routes;
  if (interfaces.ListUnicastAddresses(addresses) || interfaces.ListRoutes(routes)) return false;
  for (const auto& address : addresses) {
    if (address.interface_index != interface_index) continue;
    // The address is tested with length 0, which the link-local table's minimum of 0 admits, so
    // only its leading bits decide.
    if (!InAnyRange(IpPrefix{address.address.address, 0}, kLinkLocalAddresses)) return false;
  }
  for (const auto& route : routes) {
    if (route.interface_index != interface_index) continue;
    // On-link means the next hop is the all-zero address of the destination's family. A route
    // through a gateway is refused even when its destination is in the table.
    const bool on_link =
        route.next_hop == platform::IpAddress{route.destination.address.family, {}};
    if (!on_link || !InAnyRange(route.destination, kSystemRoutes)) return false;
  }
  return true;
}

}  // namespace kivovpn::network
