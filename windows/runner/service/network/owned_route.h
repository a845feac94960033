// Routes the tunnel owns: made through the netlink layer or by an `ip` command, and removed again
// only when this service made them, so a route that was there before is never deleted.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/network/network_interfaces.h"
#include "windows/runner/service/network/action.h"
#include "windows/runner/service/network/network_command.h"

namespace kivovpn::network {

// The metric a route without one of its own gets, as the kernel lists it: the system's default.
inline constexpr uint32_t kDefaultIpv4RouteMetric = 0;
inline constexpr uint32_t kDefaultIpv6RouteMetric = 1024;
// What a caller passes for a route with no metric of its own.
inline constexpr int64_t kSystemDefaultMetric = -1;
// A route whose creation ended uncertainly and is still there, so may not be ours, is answered
// with platform::kErrorRetry.
using platform::kErrorRetry;

// Shared by the create and the remove action of one route.
struct OwnedRoute {
  platform::NetworkRoute row;  // destination with its host bits cleared
  bool created = false;        // made by this service and not removed since
  bool uncertain = false;      // a creation command ended without telling whether the route exists
  std::optional<NetworkCommand> command;  // empty: made through the netlink layer
};

enum class OwnedRouteStep : uint8_t { kCreate, kRemove };

class OwnedRouteAction : public Action {
 public:
  OwnedRouteAction(std::shared_ptr<OwnedRoute> route, OwnedRouteStep step)
      : route_(std::move(route)), step_(step) {}

  // Cancelled outside cleanup mode: "route action cancelled". A route already there is left
  // alone and not owned; a failure is recorded with its kind and gives
  // "Windows route action failed: <code>".
  ActionResult Execute(std::ostream& log) override;
  // "Create owned VPN route" or "Remove owned VPN route".
  std::string ToString() const override;

 private:
  std::shared_ptr<OwnedRoute> route_;
  OwnedRouteStep step_;
};

// Appends the create action to `create` and the remove action to `remove`, sharing one route.
// The family is IPv6 when the destination has a ':'; an empty next hop means on-link; a negative
// metric (and 0 for IPv6, as the kernel reads it) means the system's default. "invalid Windows
// route tuple" when the interface index is 0 or 4294967295, a text has a NUL, the length does not
// fit the family, an address does not parse in it, or the metric exceeds 32 bits.
ActionResult AddOwnedRoute(ActionList& create, ActionList& remove, std::string_view destination,
                           uint32_t prefix_length, uint32_t interface_index,
                           std::string_view next_hop, int64_t metric,
                           std::optional<NetworkCommand> command);

// For a route marked uncertain, what an inspection (its result code) says: gone (2 or 1168)
// clears the mark and gives 0, still there (0) gives 1237, anything else is returned. 0 for a
// route not marked.
uint32_t SettleUncertainRoute(OwnedRoute& route, uint32_t inspection);

}  // namespace kivovpn::network
