// Sign-out: the tunnel goes down first (whatever protocol the runtime shows, or both when it
// cannot tell), then the saved session is erased and the account's state forgotten. A session
// that cannot be erased stays signed in so that the user can try again.
#include <exception>
#include <utility>
#include <vector>

#include "app/core/app_controller.h"
#include "app/core/controller_texts.h"
#include "app/core/controller_traces.h"
#include "app/core/pass_on_areas.h"
#include "app/core/qml_operation.h"
#include "app/diagnostics/runs/app_diagnostics.h"
#include "app/runtime/detach.h"
#include "app/runtime/when_all.h"

namespace kivovpn::app {
namespace {

constexpr char kAccountArea[] = "account";

}  // namespace

// Picks the protocol sign-out must bring down, or none when every read answered and nothing points
// to a tunnel. A failed read never counts as disconnected: it marks the tunnel unconfirmed, and
// some protocol is then returned.
QCoro::Task<std::optional<VpnProtocol>> AppController::ProtocolRequiringDisconnect() {
  // Read side by side; a failed read gives no answer.
  std::optional<bool> wireguard_connected;
  std::optional<bool> openvpn_connected;
  std::optional<bool> wireguard_protection;
  std::optional<bool> openvpn_protection;
  // These coroutines use the closure and the result slots by reference. Both live in this frame,
  // so WhenAll must finish before the function goes on.
  const auto read_connected = [this](VpnProtocol protocol,
                                     std::optional<bool>& into) -> QCoro::Task<> {
    into = co_await ReadNativeConnected(protocol);
  };
  const auto read_protection = [this](VpnProtocol protocol,
                                      std::optional<bool>& into) -> QCoro::Task<> {
    into = co_await NativeProtectionActive(protocol);
  };
  std::vector<QCoro::Task<>> reads;
  reads.push_back(read_connected(VpnProtocol::kWireGuard, wireguard_connected));
  reads.push_back(read_connected(VpnProtocol::kOpenVpn, openvpn_connected));
  reads.push_back(read_protection(VpnProtocol::kWireGuard, wireguard_protection));
  reads.push_back(read_protection(VpnProtocol::kOpenVpn, openvpn_protection));
  co_await WhenAll(std::move(reads));

  const bool wireguard_unread = !wireguard_connected || !wireguard_protection;
  const bool openvpn_unread = !openvpn_connected || !openvpn_protection;
  // Only ever raised here: four clean reads do not clear doubt left by an earlier operation.
  tunnel_state_unconfirmed_ = tunnel_state_unconfirmed_ || wireguard_unread || openvpn_unread;

  std::optional<VpnProtocol> protocol;
  // The controller's own record wins over the reads, and the retained protocol is used only when
  // neither read shows a tunnel.
  if (active_protocol_) {
    protocol = active_protocol_;
  } else if (wireguard_connected.value_or(false) || wireguard_protection.value_or(false)) {
    protocol = VpnProtocol::kWireGuard;
  } else if (openvpn_connected.value_or(false) || openvpn_protection.value_or(false)) {
    protocol = VpnProtocol::kOpenVpn;
  } else if (retained_protocol_) {
    protocol = retained_protocol_;
  } else if (!tunnel_state_unconfirmed_) {
    protocol = std::nullopt;
  } else if (wireguard_unread) {
    // If WireGuard answers false twice and an OpenVPN read fails, the choice is OpenVPN. It is
    // also OpenVPN when all four reads answer false but the doubt is older.
    protocol = VpnProtocol::kWireGuard;
  } else {
    protocol = VpnProtocol::kOpenVpn;
  }
  co_return protocol;
}

// Brings down the tunnel, erases the token and only then forgets the account. Until the erase
// succeeds profile_ is kept, so a failed erase leaves the user signed in and able to try again.
QCoro::Task<> AppController::SignOut() {
  if (signing_out_ || update_installing_) co_return;
  signing_out_ = true;
  deferred_startup_auto_connect_ = false;
  CancelBrowserSignIn();
  // Advanced before the first wait, so a sign-in, recovery or retry that is still suspended finds
  // its epoch outdated when it resumes.
  ++session_epoch_;
  app_diagnostics_->SuspendDiagnostics(true);
  if (runtime_retry_timer_) {
    timers_.Cancel(*runtime_retry_timer_);
    runtime_retry_timer_.reset();
  }
  ClearSubscriptionState();
  saved_session_verification_pending_ = false;
  token_store_unreadable_ = false;
  saved_session_message_.reset();
  CancelSavedSessionVerificationRetry();
  CancelAutomaticReconnect();
  CancelLocationMigrationPolling();
  ClearLocationMigrationState();
  Notify();

  try {
    co_await SignOutTunnel();
  } catch (...) {
    // The flag must be released on this path too, since it blocks sign-in, recovery and another
    // sign-out.
    signing_out_ = false;
    Notify();
    throw;
  }

  // A sign-in overtaken by this sign-out may still be writing its token. Erasing first would let
  // that write land afterwards and leave a saved session behind.
  co_await WaitForPendingTokenSave();
  try {
    co_await store_.ClearToken();
  } catch (...) {
    FailureTrace(kAccountArea, "saved_session_storage", std::current_exception(), std::nullopt);
    message_ = kSavedSessionNotErasedText;
    signing_out_ = false;
    Notify();
    co_return;
  }

  // Only forgotten here: the saved binding stays for the next sign-in, since this computer's
  // identity and its registration at the service outlive the session.
  SetCurrentDeviceId(std::nullopt);
  profile_.reset();
  devices_.clear();
  revoking_device_id_.reset();
  device_message_.reset();
  is_loading_devices_ = false;
  enrollment_issue_.reset();
  sign_in_prompt_ = false;
  last_device_location_.reset();
  signing_out_ = false;
  Notify();
}

QCoro::QmlTask AppController::signOut() {
  return QmlOperation(*this, kSignOutEntryArea, SignOut());
}

// Lets running work finish, then finds out what is connected and takes it down. The waits come
// first because a command still running could change the tunnel after it had been read.
QCoro::Task<> AppController::SignOutTunnel() {
  VpnStatus status = VpnStatus::kDisconnected;
  if (runtime_verification_pending_) {
    status = VpnStatus::kError;
  } else if (RequiresExplicitDisconnect() || machine_.status() == VpnStatus::kConnected ||
             active_protocol_ || retained_protocol_ || IsCommandRunning()) {
    status = VpnStatus::kDisconnecting;
  }
  if (std::optional<Completion> command = InvalidateConnectionOperation(status)) {
    try {
      // Only the end of the command matters, so its failure is dropped; the tunnel's state is read
      // afresh below.
      co_await command->Wait();
    } catch (...) {
    }
  }
  if (running_revocation_) {
    // Copied out of the member, so the wait does not depend on running_revocation_ staying set
    // while this coroutine is suspended.
    const Completion revocation = running_revocation_->done;
    try {
      co_await revocation.Wait();
    } catch (...) {
    }
  }
  Notify();
  if (runtime_verification_pending_) co_return;

  const std::optional<VpnProtocol> protocol = co_await ProtocolRequiringDisconnect();
  if (!protocol) {
    co_await RestoreNetworkStateAfterFailedDisconnect(std::nullopt, {});
    co_return;
  }
  // Carries the outcome out of the try block, because co_await is not allowed inside a catch
  // handler and the restore has to be awaited.
  bool disconnected = false;
  try {
    // With the state in doubt the chosen protocol is only a guess, so the disconnect is not
    // limited to it.
    if (tunnel_state_unconfirmed_) {
      co_await DisconnectActiveTunnel();
    } else {
      co_await DisconnectProtocol(*protocol);
    }
    disconnected = true;
  } catch (...) {
    FailureTrace(kAccountArea, "sign_out_disconnect", std::current_exception(), std::nullopt);
  }
  if (disconnected) {
    MarkNativeDisconnected();
  } else {
    // The failed disconnect itself is not rethrown, but an exception from this restore reaches
    // SignOut, which then stops before erasing the token.
    co_await RestoreNetworkStateAfterFailedDisconnect(protocol, {});
  }
}

}  // namespace kivovpn::app
