// After a disconnect failed (or the start-up read failed), what the controller shows must match
// what the desktop client still holds: a tunnel up, a kill switch blocking traffic, a partial
// protection, or nothing it can confirm. Never "disconnected" while traffic may still be blocked.
#include <string_view>
#include <vector>

#include "app/core/app_controller.h"
#include "app/core/controller_texts.h"
#include "app/core/platform_error_texts.h"
#include "app/runtime/when_all.h"

namespace kivovpn::app {

// Asks about tunnel and protection for both protocols, then settles the flags, the status and the
// message from the answers. An answer has three values: yes, no, or none at all; a missing one is
// never read as "no".
QCoro::Task<> AppController::RestoreNetworkStateAfterFailedDisconnect(
    std::optional<VpnProtocol> protocol, ReconciliationScope scope) {
  std::vector<QCoro::Task<std::optional<bool>>> reads;
  reads.push_back(ReadNativeConnected(VpnProtocol::kWireGuard, "recovery_wireguard_connected"));
  reads.push_back(ReadNativeConnected(VpnProtocol::kOpenVpn, "recovery_openvpn_connected"));
  reads.push_back(NativeProtectionActive(VpnProtocol::kWireGuard, "recovery_wireguard_protection"));
  reads.push_back(NativeProtectionActive(VpnProtocol::kOpenVpn, "recovery_openvpn_protection"));
  // The answers are read below by index, in the order the reads were pushed; a read added in
  // between shifts them.
  const std::vector<std::optional<bool>> answers = co_await WhenAll(std::move(reads));
  const std::optional<bool> wireguard_connected = answers[0];
  const std::optional<bool> openvpn_connected = answers[1];
  const std::optional<bool> wireguard_protected = answers[2];
  const std::optional<bool> openvpn_protected = answers[3];

  // The reads take time. If another operation or another session has taken over since, the state
  // is no longer this call's to write.
  if (!machine_.Accepts(scope.operation_id)) co_return;
  if (scope.expected_session_epoch && *scope.expected_session_epoch != session_epoch_) co_return;

  std::optional<VpnProtocol> connected;
  // An empty optional does not equal true, so a missing answer names no protocol. If both tunnels
  // answer yes, WireGuard is the one shown.
  if (wireguard_connected == true) {
    connected = VpnProtocol::kWireGuard;
  } else if (openvpn_connected == true) {
    connected = VpnProtocol::kOpenVpn;
  }
  std::optional<VpnProtocol> protected_protocol;
  if (wireguard_protected == true) {
    protected_protocol = VpnProtocol::kWireGuard;
  } else if (openvpn_protected == true) {
    protected_protocol = VpnProtocol::kOpenVpn;
  }
  if (connected || protected_protocol) native_protection_seen_active_ = true;

  // Plain "disconnected" needs four definite answers. With three of them false and one missing,
  // nothing counts as connected or protected, and the code goes on to the unconfirmed state and
  // kError.
  if (wireguard_connected == false && openvpn_connected == false && wireguard_protected == false &&
      openvpn_protected == false) {
    MarkNativeDisconnected(scope.operation_id);
    co_return;
  }

  // Must be set before RetainedProtectionBlocksTraffic and PartialProtectionMessage are called
  // below, as both look up the status of this protocol.
  retained_protocol_ = protected_protocol;
  const bool nothing_told = !connected && !protected_protocol;
  // Holds only at start-up, when no protection or tunnel has been seen active before and no read
  // said yes. The state is then left to the runtime verification and not flagged as unconfirmed.
  const bool verification_pending =
      scope.restoring_startup_state && !native_protection_seen_active_ && nothing_told;
  if (verification_pending) {
    runtime_verification_pending_ = true;
  } else {
    ClearRuntimeVerification();
  }
  // Two tunnels up at once contradict each other, so the state stays unconfirmed although a
  // connected protocol is shown.
  if (wireguard_connected == true && openvpn_connected == true) {
    tunnel_state_unconfirmed_ = true;
  } else if (nothing_told) {
    tunnel_state_unconfirmed_ = !verification_pending;
  } else {
    tunnel_state_unconfirmed_ = false;
  }
  // Read from left to right: the tunnel found up, else the caller's protocol while the state is
  // unconfirmed, else none. A protection found active without a tunnel therefore leaves this
  // empty.
  active_protocol_ = connected ? connected : tunnel_state_unconfirmed_ ? protocol : std::nullopt;

  const bool blocks = RetainedProtectionBlocksTraffic();
  if (connected) {
    machine_.Force(VpnStatus::kConnected);
  } else if (protected_protocol && blocks) {
    machine_.Force(VpnStatus::kBlocked);
  } else {
    machine_.Force(VpnStatus::kError);
  }
  if (!connected) {
    connected_location_id_.reset();
    SetConnectedAt(std::nullopt);
  }

  // The same findings get other words here: at start-up a running tunnel needs no message, while
  // after a failed disconnect the user must learn that it is still up.
  if (scope.restoring_startup_state) {
    if (verification_pending) {
      message_ = RuntimeVerificationFailureMessage();
    } else if (connected) {
      message_.reset();
    } else if (!protected_protocol) {
      message_ = kProtectionStateUnconfirmedText;
    } else if (blocks) {
      message_ = kConnectionInterruptedKillSwitchText;
    } else {
      message_ = PartialProtectionMessage();
    }
  } else if (connected) {
    message_ = kTunnelStillActiveText;
  } else if (!protected_protocol) {
    message_ = kDisconnectUnconfirmedText;
  } else if (blocks) {
    message_ = kKillSwitchStillBlockingText;
  } else {
    message_ = PartialProtectionMessage();
  }
  // Comes last because it replaces whichever text was chosen above.
  if (RuntimeOwnedByAnotherUser()) message_ = kRuntimeOwnedByAnotherUserText;
}

// Returns false and changes nothing when the machine refuses the transition, so an outdated
// operation cannot wipe the state of a newer one.
bool AppController::MarkNativeDisconnected(std::optional<VpnOperationId> operation_id) {
  if (!machine_.Transition(operation_id, VpnStatus::kDisconnected)) return false;
  ClearRuntimeVerification();
  native_protection_seen_active_ = false;
  active_protocol_.reset();
  retained_protocol_.reset();
  tunnel_state_unconfirmed_ = false;
  unconfirmed_by_health_check_ = false;
  consecutive_misses_ = 0;
  consecutive_probe_errors_ = 0;
  connected_location_id_.reset();
  SetConnectedAt(std::nullopt);
  message_.reset();
  enrollment_issue_.reset();
  return true;
}

// Says yes only for a known, active protection with its kill switch on. A protocol without an
// entry or without a status gives false, and the status shown is then kError, not kBlocked.
bool AppController::RetainedProtectionBlocksTraffic() const {
  if (!retained_protocol_) return false;
  const auto status = last_protection_status_.find(*retained_protocol_);
  return status != last_protection_status_.end() && status->second && status->second->active &&
         status->second->kill_switch;
}

std::string AppController::PartialProtectionMessage() const {
  const auto status = retained_protocol_ ? last_protection_status_.find(*retained_protocol_)
                                         : last_protection_status_.end();
  if (status == last_protection_status_.end() || !status->second) {
    return kProtectionNotFullyConfirmedText;
  }
  return kPartialProtectionText;
}

// The app:: prefix is needed: without it the name finds this member, which takes no argument. The
// view points into a field of the controller and is used only during the call.
std::string AppController::RuntimeVerificationFailureMessage() const {
  std::optional<std::string_view> code;
  if (runtime_failure_code_) code = *runtime_failure_code_;
  return app::RuntimeVerificationFailureMessage(code);
}

}  // namespace kivovpn::app
