// The saved session: reading the stored token, proving it with the account service, telling a
// rejected token from a service that cannot be reached, erasing a rejected one and recovering the
// session later.
#include <exception>
#include <utility>

#include "app/core/app_controller.h"
#include "app/core/controller_texts.h"
#include "app/core/controller_traces.h"
#include "app/core/pass_on_areas.h"
#include "app/core/qml_operation.h"
#include "app/core/session/saved_session_failure.h"
#include "app/diagnostics/runs/app_diagnostics.h"
#include "app/runtime/detach.h"

namespace kivovpn::app {
namespace {

constexpr char kAccountArea[] = "account";
constexpr char kStorageArea[] = "storage";
constexpr char kStorageStage[] = "saved_session_storage";
constexpr char kValidationStage[] = "session_validation";
constexpr char kRecoveryStage[] = "saved_session_recovery";

}  // namespace

// Reads the token and leaves the outcome in two places. An empty result can mean no stored token,
// a failed read or a session replaced during the wait, so RecoverSavedSessionBody checks the epoch
// and token_store_unreadable_ before it takes empty to mean absent.
QCoro::Task<std::optional<platform::SecretBytes>> AppController::ReadSavedSessionToken() {
  PhaseTrace(kStorageArea, kStorageStage, "begin");
  const int64_t epoch = session_epoch_;
  const Stopwatch stopwatch(clock_);
  std::optional<platform::SecretBytes> token;
  std::exception_ptr error;
  try {
    token = co_await store_.Token();
  } catch (...) {
    error = std::current_exception();
  }
  // Checked before the outcome is used, so a read that outlives its session changes none of the
  // flags or the message, even when it failed.
  if (!IsCurrentSession(epoch)) co_return std::nullopt;
  if (error) {
    token_store_unreadable_ = true;
    // An unreadable store proves nothing about the token, so the session stays pending and
    // ScheduleSavedSessionVerificationRetry still has something to settle.
    saved_session_verification_pending_ = true;
    saved_session_message_ = kUnreadableSavedSessionText;
    FailureTrace(kAccountArea, kStorageStage, error, stopwatch.ElapsedMs(),
                 "saved_session_storage_unavailable");
    co_return std::nullopt;
  }
  token_store_unreadable_ = false;
  saved_session_message_.reset();
  PhaseTrace(kStorageArea, kStorageStage, "completed", token ? "present" : "absent",
             stopwatch.ElapsedMs());
  co_return token;
}

// Proves the token by asking the service for its profile. Success stores the profile and settles
// the session, a rejection settles it and erases the token, and other failures leave it pending.
// Failures of the request are turned into state here, not thrown to the caller.
QCoro::Task<> AppController::LoadProfile(std::optional<platform::SecretBytes> token,
                                         std::optional<int64_t> expected_session_epoch) {
  // A caller that waited before this call can pass the epoch it started with. Without one, the
  // session current at the call is used.
  const int64_t epoch = expected_session_epoch.value_or(session_epoch_);
  if (!IsCurrentSession(epoch)) co_return;
  if (!token) {
    PhaseTrace(kAccountArea, kValidationStage, "skipped", "no_saved_session");
    co_return;
  }
  PhaseTrace(kAccountArea, kValidationStage, "begin");
  const Stopwatch stopwatch(clock_);
  std::optional<UserProfile> profile;
  std::exception_ptr failure;
  try {
    profile = co_await api_.Me(*std::move(token));
  } catch (...) {
    failure = std::current_exception();
  }
  const int64_t elapsed = stopwatch.ElapsedMs();
  // Sign-in, sign-out and expiry each advance session_epoch_, so an answer for an earlier session
  // must not touch the present one. Only a discarded profile is traced; a late failure ends
  // silently.
  if (!IsCurrentSession(epoch)) {
    if (profile) PhaseTrace(kAccountArea, kValidationStage, "discarded", "superseded", elapsed);
    co_return;
  }
  if (profile) {
    SetProfile(std::move(profile));
    saved_session_verification_pending_ = false;
    token_store_unreadable_ = false;
    saved_session_message_.reset();
    CancelSavedSessionVerificationRetry();
    PhaseTrace(kAccountArea, kValidationStage, "saved_session_verification_succeeded", std::nullopt,
               elapsed);
    app_diagnostics_->BindDiagnosticSession();
    Notify();
    co_return;
  }
  const SavedSessionFailure verdict = ClassifySavedSessionFailure(failure);
  // The pending flags are cleared and the retry timer cancelled before the erase is awaited, so no
  // retry is armed for a token already refused while the store is busy.
  if (verdict.rejected) {
    saved_session_verification_pending_ = false;
    token_store_unreadable_ = false;
    saved_session_message_.reset();
    CancelSavedSessionVerificationRetry();
    FailureTrace(kAccountArea, kValidationStage, failure, elapsed,
                 "saved_session_verification_rejected");
    Notify();
    co_await ClearRejectedSavedSessionToken(epoch);
    co_return;
  }
  saved_session_message_ = verdict.message;
  // No timer is armed here. RecoverSavedSession does that once its body has returned.
  saved_session_verification_pending_ = true;
  FailureTrace(kAccountArea, kValidationStage, failure, elapsed,
               "saved_session_verification_pending");
  Notify();
}

// Erases the refused token while holding local_session_clearing_. PerformSignIn and
// ExpireLocalSession both return early while it is set, so a new sign-in cannot save a token that
// this erase would then remove.
QCoro::Task<> AppController::ClearRejectedSavedSessionToken(int64_t epoch) {
  if (!IsCurrentSession(epoch) || local_session_clearing_) co_return;
  local_session_clearing_ = true;
  std::exception_ptr failure;
  try {
    co_await store_.ClearToken();
  } catch (...) {
    failure = std::current_exception();
  }
  // Sign-out can advance the epoch during the erase; the failure then belongs to a past session
  // and leaves message_ alone. The flag below is released either way, or later sign-ins would stay
  // refused.
  if (failure && session_epoch_ == epoch) {
    FailureTrace(kAccountArea, kValidationStage, failure, std::nullopt, "saved_session_not_erased");
    message_ = kSavedSessionNotErasedText;
  }
  local_session_clearing_ = false;
  Notify();
}

void AppController::SetProfile(std::optional<UserProfile> profile) {
  // The old id has to be read before profile_ is replaced. Reloading the same user keeps the
  // subscription state, while a change of user, or between a user and none, clears it.
  const std::optional<std::string> old_user = SignedInUserId();
  const std::optional<std::string> new_user =
      profile ? std::optional<std::string>(profile->user_id) : std::nullopt;
  if (old_user != new_user) ClearSubscriptionState();
  profile_ = std::move(profile);
}

// Needs something unsettled and nothing else at work on the session or the tunnel. When an
// explicit disconnect is required, recovery still runs if the status is kConnected, but not in
// other states.
bool AppController::SavedSessionRecoveryAllowed() const {
  return (saved_session_verification_pending_ || token_store_unreadable_) &&
         !saved_session_recovery_running_ && initialized_ && !signing_out_ && !sign_in_busy_ &&
         !IsBusy() && !runtime_verification_pending_ &&
         (!RequiresExplicitDisconnect() || machine_.status() == VpnStatus::kConnected) &&
         !RuntimeOwnedByAnotherUser();
}

QCoro::Task<> AppController::RecoverSavedSession(RecoveryAutoConnect auto_connect) {
  if (!SavedSessionRecoveryAllowed()) co_return;
  PhaseTrace(kAccountArea, kRecoveryStage, "begin");
  const Stopwatch stopwatch(clock_);
  const int64_t epoch = session_epoch_;
  // Set before the first wait, so a second call is turned away by SavedSessionRecoveryAllowed and
  // no retry timer is armed meanwhile.
  saved_session_recovery_running_ = true;
  Notify();
  std::exception_ptr failure;
  try {
    co_await RecoverSavedSessionBody(auto_connect, epoch);
  } catch (...) {
    failure = std::current_exception();
    FailureTrace(kAccountArea, kRecoveryStage, failure, stopwatch.ElapsedMs());
  }
  // Must be cleared before scheduling, because ScheduleSavedSessionVerificationRetry returns at
  // once while it is set and the next retry would be lost.
  saved_session_recovery_running_ = false;
  ScheduleSavedSessionVerificationRetry();
  PhaseTrace(kAccountArea, kRecoveryStage, "finished",
             saved_session_verification_pending_ || token_store_unreadable_ ? "verification_pending"
                                                                            : "settled",
             stopwatch.ElapsedMs());
  Notify();
  // Rethrown last, so the flag, the timer and the listeners are up to date before the caller sees
  // the failure.
  if (failure) std::rethrow_exception(failure);
}

// Runs token, profile, locations, devices and then the optional connection, in that order. The
// epoch is compared again after each wait, since the session may have changed while the coroutine
// was suspended.
QCoro::Task<> AppController::RecoverSavedSessionBody(RecoveryAutoConnect auto_connect,
                                                     int64_t epoch) {
  std::optional<platform::SecretBytes> token = co_await ReadSavedSessionToken();
  if (!IsCurrentSession(epoch) || token_store_unreadable_) co_return;
  if (!token) {
    // The read succeeded and found nothing, so token_store_unreadable_ is already false. Clearing
    // the pending flag as well leaves nothing for the retry timer to settle.
    saved_session_verification_pending_ = false;
    CancelSavedSessionVerificationRetry();
    co_return;
  }
  co_await LoadProfile(std::move(token));
  // LoadProfile returns normally after a rejection or an outage too, so its result is read from
  // the state it left.
  if (!IsCurrentSession(epoch) || !ProfileLoaded() || saved_session_verification_pending_ ||
      token_store_unreadable_) {
    co_return;
  }
  std::optional<std::string> selected = co_await ReadSelectedLocationOrNone();
  if (!IsCurrentSession(epoch)) co_return;
  co_await RefreshLocations(std::move(selected));
  if (!IsCurrentSession(epoch)) co_return;
  co_await RefreshDevices();
  if (!IsCurrentSession(epoch)) co_return;
  const bool allowed = auto_connect == RecoveryAutoConnect::kAllowed;
  if (allowed) co_await ResumeStoredLocationMigration();
  // A connection at launch needs the caller's permission, the user's setting and an idle,
  // disconnected tunnel. The epoch is tested again because resuming the migration may have waited.
  if (IsCurrentSession(epoch) && allowed && auto_connect_on_launch_ &&
      machine_.status() == VpnStatus::kDisconnected && !LocationMigrationActive() && !IsBusy()) {
    co_await QuickConnect();
  }
}

QCoro::Task<std::optional<std::string>> AppController::ReadSelectedLocationOrNone() {
  std::optional<std::string> selected;
  try {
    selected = co_await store_.SelectedLocation();
  } catch (...) {
    // An unreadable selection refreshes the list without one.
  }
  co_return selected;
}

// A retry on request drops the deferred connection and cancels the timer, which also sets the
// retry index back to 0. If the session stays pending, the next automatic retry therefore waits
// 500 ms, the first step of the normal schedule.
QCoro::Task<> AppController::RetrySavedSessionVerification() {
  deferred_startup_auto_connect_ = false;
  CancelSavedSessionVerificationRetry();
  api_.InvalidateBootstrapCache();
  co_await RecoverSavedSession(RecoveryAutoConnect::kSkipped);
}

QCoro::QmlTask AppController::retrySavedSessionVerification() {
  return QmlOperation(*this, kSavedSessionRecoveryEntryArea, RetrySavedSessionVerification());
}

}  // namespace kivovpn::app
