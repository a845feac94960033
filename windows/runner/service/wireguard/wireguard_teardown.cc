// Whether the tunnel still works, and the four ways of taking it down.
#include "windows/runner/service/wireguard/handshake_stall.h"
#include "windows/runner/service/wireguard/wireguard_runtime.h"

namespace kivovpn::wireguard {

// Three-way answer: empty when the service state or the peer statistics cannot be read, false when
// the tunnel is known not to work, true otherwise. Callers must keep "unknown" apart from "down".
std::optional<bool> WireGuardRuntime::ConnectedTest() {
  const TunnelServiceState service = env_.tunnel.QueryService();
  if (!service.known) return std::nullopt;
  if (service.state != platform::kServiceRunning || state_.active_peer_key.empty() ||
      !env_.protection.IsTunnelPhaseActive(protection::VpnProtocol::kWireGuard)) {
    return false;
  }
  const std::optional<PeerStatistics> statistics =
      env_.tunnel.ReadPeerHandshake(state_.active_peer_key);
  if (!statistics) return std::nullopt;
  // Zero means no handshake has completed yet, so the stall tracker is not fed with it.
  if (statistics->last_handshake == 0) return false;
  const uint64_t now = env_.clock.NowMs();
  // The test is not a pure read: each call that gets here updates the shared tracker, on which the
  // verdict below rests.
  TrackHandshakeStall(state_.stall, *statistics, now);
  return !IsStalledOut(state_.stall, now);
}

// The reconnect record goes before the stop is tried, so it is gone even when the stop fails. The
// peer key is cleared only after a successful stop; until then the connected test can still query
// the peer of a tunnel left running.
bool WireGuardRuntime::StopTunnel(WireGuardFailureCode& code) {
  state_.reconnect.reset();
  if (!env_.tunnel.StopService(code, 0)) return false;
  state_.ClearPeer();
  return true;
}

bool WireGuardRuntime::DisconnectWireGuard(WireGuardFailureCode& code,
                                           protection::RemoveMode mode) {
  const bool stopped = StopTunnel(code);
  state_.cleanup_failed = !stopped;
  if (!stopped) return false;
  // The tunnel is down before its protection is touched. A failure here leaves the configuration
  // file and the expectation in place and marks the cleanup as failed.
  if (!env_.protection.Remove(protection::VpnProtocol::kWireGuard, mode)) {
    state_.cleanup_failed = true;
    code = WireGuardFailureCode::kNetworkProtectionFailed;
    return false;
  }
  env_.config_file.DeleteTunnelConfig();
  state_.expectation.reset();
  return true;
}

bool WireGuardRuntime::SuspendWireGuard(WireGuardFailureCode& code) {
  // The protection stays as it is: with the kill switch on, nothing leaks while the application
  // moves the device elsewhere.
  const bool stopped = StopTunnel(code);
  state_.cleanup_failed = !stopped;
  if (!stopped) return false;
  // Unlike a disconnect, this keeps the published expectation along with the protection.
  env_.config_file.DeleteTunnelConfig();
  return true;
}

WireGuardFailureCode WireGuardRuntime::ResetWireGuardIdentity(ProtectionRemoval removal) {
  WireGuardFailureCode code = WireGuardFailureCode::kNone;
  if (!StopTunnel(code)) return code;
  if (removal == ProtectionRemoval::kRemove &&
      !env_.protection.Remove(protection::VpnProtocol::kWireGuard)) {
    return WireGuardFailureCode::kNetworkProtectionFailed;
  }
  env_.config_file.DeleteTunnelConfig();
  // The identity goes last: a failed stop or protection removal returns earlier and leaves it
  // intact.
  return identity_.DeleteWireGuardIdentity();
}

void WireGuardRuntime::ResetWireGuardRuntime() {
  const std::lock_guard lock(mutex_);
  state_.reconnect.reset();
  WireGuardFailureCode code = WireGuardFailureCode::kNone;
  // The failure code is dropped. A service that could not be deleted keeps its peer key, while the
  // configuration file is deleted either way.
  if (env_.tunnel.DeleteService(code)) state_.ClearPeer();
  env_.config_file.DeleteTunnelConfig();
}

bool WireGuardRuntime::DisconnectKeepingProtection() {
  const std::lock_guard lock(mutex_);
  ++state_.request_generation;
  WireGuardFailureCode code = WireGuardFailureCode::kNone;
  return DisconnectWireGuard(code, protection::RemoveMode::kKeepFilters);
}

}  // namespace kivovpn::wireguard
