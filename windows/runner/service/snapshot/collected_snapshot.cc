/*
 * Picks the protocol a snapshot is about from its protections and its tunnel records, and hands
 * out the matching tunnel as a reference into the caller's snapshot, which must outlive it.
 */
#include "windows/runner/service/snapshot/collected_snapshot.h"

namespace kivovpn::snapshot {

protection::VpnProtocol SelectedProtocol(const CollectedSnapshot& snapshot) {
  const TunnelDiagnostics& wireguard = snapshot.wireguard_tunnel;
  const TunnelDiagnostics& openvpn = snapshot.openvpn_tunnel;
  // With WireGuard active, ticks 900 against 400 make this true; 400 against 400 do not.
  const bool wireguard_tried_later =
      wireguard.active && wireguard.activity_tick > openvpn.activity_tick;
  if (!snapshot.openvpn_protection.active &&
      (snapshot.wireguard_protection.active || !openvpn.active || wireguard_tried_later)) {
    return protection::VpnProtocol::kWireGuard;
  }
  return protection::VpnProtocol::kOpenVpn;
}

const TunnelDiagnostics& SelectedTunnel(const CollectedSnapshot& snapshot) {
  return SelectedProtocol(snapshot) == protection::VpnProtocol::kWireGuard
             ? snapshot.wireguard_tunnel
             : snapshot.openvpn_tunnel;
}

}  // namespace kivovpn::snapshot
