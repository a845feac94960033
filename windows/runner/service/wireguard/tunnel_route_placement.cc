/*
 * Picks the routing table for one allowed range from its length and from whether the peer's
 * endpoint lies inside it.
 */
#include "windows/runner/service/wireguard/tunnel_route_placement.h"

#include "windows/runner/service/wireguard/tunnel_configuration.h"

namespace kivovpn::wireguard {
namespace {

// The prefix length of half of a family's addresses.
constexpr uint8_t kHalfOfAllLength = 1;

}  // namespace

uint32_t TunnelRouteTableFor(const platform::IpPrefix& allowed,
                             const platform::IpAddress& endpoint) {
  const bool holds_endpoint =
      allowed.address.family == endpoint.family && NetworkOf({endpoint, allowed.length}) == allowed;
  return allowed.length <= kHalfOfAllLength || holds_endpoint ? platform::kTunnelRouteTable
                                                              : platform::kMainRouteTable;
}

}  // namespace kivovpn::wireguard
