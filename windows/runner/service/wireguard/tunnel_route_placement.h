// Which routing table the tunnel's route for one of its allowed ranges goes to: the tunnel's own
// table, reached through the rules that keep the device's own packets out of it, or the main one.
#pragma once

#include <cstdint>

#include "windows/runner/platform/network/network_interfaces.h"

namespace kivovpn::wireguard {

// The tunnel's own table for a default route and for the two halves the kill switch off splits it
// into (they stand for it, so the device's packets and those of the service's other marked
// sockets take the same way with the kill switch on or off), and for every narrower range that
// holds the peer's endpoint, which in the main table would send the device's encrypted packets
// back into the tunnel. Any other range is an ordinary route of the main table. `allowed` has its
// host bits cleared.
uint32_t TunnelRouteTableFor(const platform::IpPrefix& allowed,
                             const platform::IpAddress& endpoint);

}  // namespace kivovpn::wireguard
