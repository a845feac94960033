// Whether the VPN runtime is idle (no tunnel, no OpenVPN worker, no protection), and whether
// that is known at all; the runtime owner is claimed and released only on a known idle runtime.
#pragma once

#include "windows/runner/service/dispatch/dispatch_environment.h"

namespace kivovpn::dispatch {

struct RuntimeIdleState {
  bool idle = false;
  bool known = false;
};

RuntimeIdleState GetRuntimeIdleState(NetworkProtectionControl& protection,
                                     WireGuardModule& wireguard, OpenVpnModule& openvpn);

}  // namespace kivovpn::dispatch
