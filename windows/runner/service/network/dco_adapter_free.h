// Whether a data-channel-offload adapter (here the kernel's TUN interface standing for one) is
// free for a new tunnel: nothing left on it by an earlier session or by hand, only what the
// system gives every interface on its own.
#pragma once

#include <cstdint>

#include "windows/runner/platform/network/network_interfaces.h"

namespace kivovpn::network {

// The index is neither 0 nor 4294967295, the addresses and routes read, every address on it is
// link-local (169.254.0.0/16, fe80::/10), and every route on it is on-link and one of 224.0.0.0/4,
// 255.255.255.255/32, within 169.254.0.0/16, within ff00::/8 or within fe80::/10 with a prefix of
// at least 64. The kernel's own routes carry no origin here, so a route through a gateway counts
// as one set by hand.
bool IsDcoAdapterFree(platform::NetworkInterfaces& interfaces, uint32_t interface_index);

}  // namespace kivovpn::network
