/*
 * Finds a next hop that avoids one interface and turns it into an owned route. One lookup takes
 * the system's own choice for a destination, the other scans the route table for an IPv4 default,
 * and both build their answer in FromRoute. A failed query, no match or the excluded interface all
 * give an undefined gateway, which AddBypassRoute rejects for an IPv4 address.
 */
#include "windows/runner/service/network/best_gateway.h"

#include <vector>

#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/network/ip_address_text.h"
#include "windows/runner/service/network/owned_route.h"

namespace kivovpn::network {
namespace {

// Checks every stored byte whatever the family, so an IPv4 address is zero only when its unused
// bytes are zero as well.
bool IsZero(const platform::IpAddress& address) {
  for (const uint8_t byte : address.bytes) {
    if (byte != 0) return false;
  }
  return true;
}

BestGateway FromRoute(platform::NetworkInterfaces& interfaces, const platform::NetworkRoute& route,
                      uint32_t excluded_index) {
  BestGateway best;
  // LookupBestGateway relies on this test, as the system may pick the excluded interface; the
  // default scan has already filtered it out.
  if (route.interface_index == excluded_index) return best;
  best.interface = CommandInterface::FromIndex(interfaces, route.interface_index);
  best.gateway = route.next_hop;
  best.local = IsZero(route.next_hop);
  return best;
}

}  // namespace

BestGateway LookupBestGateway(platform::NetworkInterfaces& interfaces,
                              const platform::IpAddress& destination, uint32_t excluded_index) {
  platform::NetworkRoute route;
  if (interfaces.BestRoute(destination, route) != platform::kErrorSuccess) return {};
  return FromRoute(interfaces, route, excluded_index);
}

BestGateway LookupDefaultGateway(platform::NetworkInterfaces& interfaces, uint32_t excluded_index) {
  std::vector<platform::NetworkRoute> routes;
  if (interfaces.ListRoutes(routes) != platform::kErrorSuccess) return {};
  const platform::NetworkRoute* best = nullptr;
  for (const auto& route : routes) {
    if (route.destination.length != 0 ||
        route.destination.address.family != platform::IpFamily::kIpv4 ||
        IsZero(route.next_hop) || route.interface_index == excluded_index) {
      continue;
    }
    // The strict comparison keeps the first of equal metrics: with 25, 10, 10 the second route
    // wins. The pointer stays valid because routes is not changed after the listing.
    if (!best || route.metric < best->metric) best = &route;
  }
  return best ? FromRoute(interfaces, *best, excluded_index) : BestGateway{};
}

ActionResult AddBypassRoute(const BestGateway& gateway, std::string_view address,
                            platform::IpFamily family, ActionList& create, ActionList& remove,
                            std::ostream& log) {
  if (family == platform::IpFamily::kIpv6) return std::nullopt;
  // An on-link destination needs no gateway route, so it ends in success before the address text
  // is even parsed.
  if (gateway.local) {
    log << "Skip bypass route to " << address << ", route is local\n";
    return std::nullopt;
  }
  const auto destination = platform::ParseIpAddress(address);
  // These tests guard the dereferences of the interface and the destination below.
  if (!gateway.defined() || !destination || destination->family != platform::IpFamily::kIpv4) {
    return ActionFailure{"invalid Windows route tuple"};
  }
  // Length 32 makes this a host route, which wins by longest prefix match over broader routes such
  // as a tunnel's default.
  return AddOwnedRoute(create, remove, address, 32, gateway.interface->index,
                       platform::FormatIpAddress(gateway.gateway), kSystemDefaultMetric,
                       NetworkCommand::IpRoute(CommandStep::kAdd, {*destination, 32},
                                               *gateway.interface, gateway.gateway, std::nullopt));
}

}  // namespace kivovpn::network
