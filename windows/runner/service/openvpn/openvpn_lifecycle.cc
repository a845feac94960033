// The engine's entries besides the connect: the state queries, the stop with its bounded wait for
// the worker and the retry of deferred clean-up, the operations that end a session or forget it,
// the reconnect from the saved request and the certificate request.
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "windows/runner/common/wireguard_identity/wireguard_identity.h"
#include "windows/runner/service/openvpn/openvpn_engine.h"
#include "windows/runner/service/openvpn/session_wait.h"

namespace kivovpn::openvpn {

OpenVpnEngine::OpenVpnEngine(OpenVpnEngineEnvironment environment)
    : env_(std::move(environment)), identities_(env_.store) {}

OpenVpnEngine::~OpenVpnEngine() {
  const std::lock_guard lock(mutex_);
  if (!session_ && !worker_.joinable()) return;
  if (Stop()) return;
  // The session was told to stop and the engine's connect returns within a second of that; a
  // worker left running would outlive the state it works on.
  if (worker_.joinable()) {
    worker_.join();
    Stop();
  }
}

bool OpenVpnEngine::IsSessionConnected() const {
  const std::lock_guard lock(session_->session_mutex());
  return session_->flags().connected && !session_->flags().worker_exception;
}

bool OpenVpnEngine::IsConnected() {
  const std::lock_guard lock(mutex_);
  return session_ && IsSessionConnected() &&
         env_.protection.IsTunnelPhaseActive(protection::VpnProtocol::kOpenVpn);
}

bool OpenVpnEngine::IsIdle() {
  const std::lock_guard lock(mutex_);
  return !session_ && !worker_.joinable() && !pending_cleanup_;
}

bool OpenVpnEngine::CleanupStaleNetworkState() {
  const std::lock_guard lock(mutex_);
  // A live session's routes and rules carry the same marks as stale ones.
  if (session_ || worker_.joinable() || pending_cleanup_) return false;
  return !env_.cleanup_stale_network_state || env_.cleanup_stale_network_state();
}

void OpenVpnEngine::ForgetSavedRequest() {
  if (saved_.present()) WipeSavedOpenVpnRequest(saved_);
}

bool OpenVpnEngine::Stop() {
  ++operation_counter_;
  const std::shared_ptr<network::CommandControl> control =
      session_ ? session_->command_control() : pending_cleanup_;
  if (session_) {
    control->cancel_requested.store(true);
    session_->Stop();
  }
  if (worker_.joinable()) {
    const auto worker_done = [](const SessionFlags& f) { return f.worker_done; };
    // A worker without a session cannot be told to stop.
    if (!session_ || !WaitForSession(*session_, env_.clock, kStopWaitMs, worker_done).worker_done) {
      cleanup_failed_ = true;
      status_.Set(kStopTimeout);
      return false;
    }
    worker_.join();
  }

  const uint64_t start = env_.clock.NowMs();
  const network::ScopedCommandControl bound(control.get());
  const network::ScopedCleanupMode cleanup_mode(env_.clock);
  // The session's client state tears the tunnel down; what fails there is left in the control as
  // deferred steps.
  session_.reset();
  pending_cleanup_ = control;
  if (RunDeferredCleanup(control)) {
    if (control && control->cleanup_failure_count.load() != 0) {
      WriteCleanupSnapshot(*control, env_.clock.NowMs() - start, CleanupCompletion::kComplete);
    }
    pending_cleanup_.reset();
    cleanup_failed_ = false;
    if (diagnostics_.active) diagnostics_.cleanup_state = snapshot::kStateCompleted;
    return true;
  }
  cleanup_failed_ = true;
  WriteCleanupSnapshot(*control, env_.clock.NowMs() - start, CleanupCompletion::kIncomplete);
  status_.Set(kCleanupFailed);
  return false;
}

bool OpenVpnEngine::RunDeferredCleanup(const std::shared_ptr<network::CommandControl>& control) {
  if (!control) return true;
  const network::ScopedCommandControl bound(control.get());
  const network::ScopedCleanupMode cleanup_mode(env_.clock);
  std::vector<network::DeferredCleanupStep> steps = std::move(control->deferred_cleanup);
  control->deferred_cleanup.clear();
  for (network::DeferredCleanupStep& step : steps) {
    bool done = false;
    try {
      done = step();
    } catch (...) {
      done = false;  // a step that throws is not done
    }
    if (!done) control->deferred_cleanup.push_back(std::move(step));
  }
  return control->deferred_cleanup.empty();
}

bool OpenVpnEngine::Disconnect(protection::RemoveMode mode) {
  const std::lock_guard lock(mutex_);
  ForgetSavedRequest();
  if (!Stop()) return false;
  if (!env_.protection.Remove(protection::VpnProtocol::kOpenVpn, mode)) {
    status_.Set(kNetworkProtectionFailed);
    return false;
  }
  return true;
}

bool OpenVpnEngine::Suspend() {
  const std::lock_guard lock(mutex_);
  ForgetSavedRequest();
  return Stop();
}

bool OpenVpnEngine::DeleteProfile() {
  const std::lock_guard lock(mutex_);
  ForgetSavedRequest();
  if (!Stop()) return false;
  return identities_.DeleteProfileIdentities();
}

bool OpenVpnEngine::GetOrCreateCsr(std::string_view account_id, std::string_view device_id,
                                   bool renew, platform::SecretBytes& pem) {
  const std::lock_guard lock(mutex_);
  return identities_.GetOrCreateCsr(
      account_id, device_id, renew ? OpenVpnIdentitySlot::kPending : OpenVpnIdentitySlot::kCurrent,
      [this] { ForgetSavedRequest(); }, pem);
}

bool OpenVpnEngine::Reconnect(bool& attempted) {
  const std::lock_guard lock(mutex_);
  attempted = false;
  const std::string caller_sid = env_.caller.GetCallerAccount();
  OpenVpnIdentity identity;
  platform::SecretBytes stored_account_id;
  const bool allowed = saved_.present() &&
                       identities_.LoadOpenVpnIdentity(OpenVpnIdentitySlot::kCurrent, identity) &&
                       env_.store.ReadValue(wireguard::kAccountIdEntry, stored_account_id) &&
                       stored_account_id == identity.account_id && !saved_.caller_sid.empty() &&
                       !saved_.account_id.empty() && !saved_.csr_pem.empty() &&
                       saved_.caller_sid == caller_sid && saved_.account_id == stored_account_id &&
                       saved_.csr_pem == identity.csr_pem && saved_.device_id == identity.device_id;
  identity.Wipe();
  if (!allowed) {
    ForgetSavedRequest();
    return false;
  }
  attempted = true;
  // The copy wipes its texts when it goes; the connect replaces the saved request on success.
  const OpenVpnImportRequest copy(*saved_.request);
  return ConnectLocked(copy);
}

}  // namespace kivovpn::openvpn
