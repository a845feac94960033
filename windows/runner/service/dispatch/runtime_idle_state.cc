/*
 * Asks the policy, the tunnel service and OpenVPN in turn, and gives up with both fields false as
 * soon as the state cannot be told.
 */
#include "windows/runner/service/dispatch/runtime_idle_state.h"

#include <optional>

namespace kivovpn::dispatch {

RuntimeIdleState GetRuntimeIdleState(NetworkProtectionControl& protection,
                                     WireGuardModule& wireguard, OpenVpnModule& openvpn) {
  if (!protection.IsPolicyVerified()) return {};
  const std::optional<bool> tunnel_stopped = wireguard.IsTunnelServiceStopped();
  if (!tunnel_stopped) return {};
  // A running tunnel ends the chain at once with idle false and known true, which callers treat
  // differently from neither being set only by reading `known`.
  const bool idle = *tunnel_stopped && openvpn.IsOpenVpnIdle() &&
                    !protection.IsActive(TunnelProtocol::kWireGuard) &&
                    !protection.IsActive(TunnelProtocol::kOpenVpn);
  return {.idle = idle, .known = true};
}

}  // namespace kivovpn::dispatch
