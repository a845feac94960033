// The end of the local session when the account service refused the token on another request,
// and the pending token save of a sign-in that the expiry (and the sign-out) wait for before they
// erase the token.
#include <exception>
#include <utility>

#include "app/core/app_controller.h"
#include "app/core/controller_texts.h"
#include "app/core/controller_traces.h"
#include "app/diagnostics/runs/app_diagnostics.h"
#include "app/runtime/detach.h"

namespace kivovpn::app {
namespace {

constexpr char kAccountArea[] = "account";

}  // namespace

QCoro::Task<> AppController::ExpireLocalSession() {
  if (local_session_clearing_) co_return;
  local_session_clearing_ = true;
  deferred_startup_auto_connect_ = false;
  const int64_t epoch = ++session_epoch_;
  std::exception_ptr failure;
  try {
    co_await ExpireLocalSessionBody(epoch);
  } catch (...) {
    failure = std::current_exception();
  }
  local_session_clearing_ = false;
  if (failure) std::rethrow_exception(failure);
}

QCoro::Task<> AppController::ExpireLocalSessionBody(int64_t epoch) {
  if (IsCommandRunning()) {
    tunnel_state_unconfirmed_ = true;
    if (std::optional<Completion> command = InvalidateConnectionOperation(VpnStatus::kError)) {
      Detach(kAccountArea, ObserveConnectionAfterSessionExpiry(*std::move(command), epoch));
    }
  }
  ClearSubscriptionState();
  saved_session_verification_pending_ = false;
  token_store_unreadable_ = false;
  saved_session_message_.reset();
  CancelSavedSessionVerificationRetry();
  CancelAutomaticReconnect();
  ClearLocationMigrationState();
  SetCurrentDeviceId(std::nullopt);
  SetProfile(std::nullopt);
  app_diagnostics_->SuspendDiagnostics(false);
  devices_.clear();
  device_message_.reset();
  section_ = AppSection::kConnection;
  sign_in_prompt_ = true;
  Notify();

  // A token a superseded sign-in is still saving must be erased after it lands.
  co_await WaitForPendingTokenSave();
  // The saved device binding stays, as at a sign-out: the next sign-in takes it back from the
  // account's list.
  std::exception_ptr failure;
  try {
    co_await store_.ClearToken();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && session_epoch_ == epoch) {
    FailureTrace(kAccountArea, "session_expiry", failure, std::nullopt, "saved_session_not_erased");
    message_ = kSavedSessionNotErasedText;
    Notify();
  }
}

QCoro::Task<> AppController::ObserveConnectionAfterSessionExpiry(Completion command,
                                                                 int64_t epoch) {
  try {
    co_await command.Wait();
  } catch (...) {
    // The command's own failure was reported by it; only the tunnel's state matters here.
  }
  if (!IsCurrentSession(epoch)) co_return;
  co_await LoadTunnelState(TunnelStateLoad::kObservationOnly);
  if (IsCurrentSession(epoch)) Notify();
}

QCoro::Task<> AppController::SaveTokenAsPending(platform::SecretBytes token) {
  Completion save;
  const int64_t serial = ++token_save_serial_;
  pending_token_save_ = save;
  std::exception_ptr failure;
  try {
    co_await store_.SaveToken(std::move(token));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    save.Fail(failure);
  } else {
    save.Complete();
  }
  if (token_save_serial_ == serial) pending_token_save_.reset();
  if (failure) std::rethrow_exception(failure);
}

QCoro::Task<> AppController::WaitForPendingTokenSave() {
  if (!pending_token_save_) co_return;
  const Completion save = *pending_token_save_;
  try {
    co_await save.Wait();
  } catch (...) {
    // A failed save left nothing to wait for.
  }
}

}  // namespace kivovpn::app
