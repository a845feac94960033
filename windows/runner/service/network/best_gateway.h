// The gateway the machine would use toward a destination, outside the tunnel: the bypass route to
// the VPN server and the exclude routes go through it.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string_view>

#include "windows/runner/platform/network/network_interfaces.h"
#include "windows/runner/service/network/action.h"
#include "windows/runner/service/network/network_command.h"

namespace kivovpn::network {

struct BestGateway {
  std::optional<CommandInterface> interface;  // empty: no gateway defined
  platform::IpAddress gateway;                // all zero when the destination is on-link
  bool local = false;                         // the destination is on a link of the machine

  bool defined() const { return interface.has_value(); }
};

// The route the kernel picks toward `destination`; not defined when there is none or it goes
// through `excluded_index` (the tunnel's own interface).
BestGateway LookupBestGateway(platform::NetworkInterfaces& interfaces,
                              const platform::IpAddress& destination, uint32_t excluded_index);
// The IPv4 default route with the lowest metric that has a next hop and does not go through
// `excluded_index`.
BestGateway LookupDefaultGateway(platform::NetworkInterfaces& interfaces, uint32_t excluded_index);

// An owned host route to the IPv4 `address` through the gateway, so the tunnel's own packets
// bypass the tunnel's routes. Nothing for an IPv6 address; for a local one only the log line
// "Skip bypass route to <address>, route is local".
ActionResult AddBypassRoute(const BestGateway& gateway, std::string_view address,
                            platform::IpFamily family, ActionList& create, ActionList& remove,
                            std::ostream& log);

}  // namespace kivovpn::network
