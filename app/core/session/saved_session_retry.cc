// The automatic retries of the saved session's verification while the account service cannot be
// reached, and the longer schedule that keeps a deferred automatic connection at launch alive.
#include <array>
#include <chrono>
#include <span>
#include <utility>

#include "app/core/app_controller.h"
#include "app/core/pass_on_areas.h"
#include "app/runtime/detach.h"

namespace kivovpn::app {
namespace {

using std::chrono::milliseconds;

constexpr std::array<milliseconds, 3> kNormalSessionRetryDelays = {
    milliseconds(500), milliseconds(1500), milliseconds(3000)};
constexpr std::array<milliseconds, 15> kDeferredConnectSessionRetryDelays = {
    milliseconds(250),   milliseconds(1000),  milliseconds(2000),  milliseconds(5000),
    milliseconds(10000), milliseconds(15000), milliseconds(30000), milliseconds(30000),
    milliseconds(30000), milliseconds(30000), milliseconds(30000), milliseconds(30000),
    milliseconds(30000), milliseconds(30000), milliseconds(30000)};

}  // namespace

void AppController::ScheduleSavedSessionVerificationRetry() {
  const std::span<const milliseconds> schedule =
      deferred_startup_auto_connect_
          ? std::span<const milliseconds>(kDeferredConnectSessionRetryDelays)
          : std::span<const milliseconds>(kNormalSessionRetryDelays);
  const bool unsettled = saved_session_verification_pending_ || token_store_unreadable_;
  // Without a session to settle, only a deferred connection still waiting for the catalogue
  // keeps the timer going.
  const bool catalogue_awaited = deferred_startup_auto_connect_ && !location_catalogue_available_;
  if (signing_out_ || !initialized_ || (!unsettled && !catalogue_awaited) ||
      saved_session_recovery_running_ || runtime_verification_pending_ || IsBusy() ||
      (RequiresExplicitDisconnect() && machine_.status() != VpnStatus::kConnected) ||
      RuntimeOwnedByAnotherUser() || session_retry_timer_ ||
      session_retry_index_ >= schedule.size()) {
    return;
  }
  const int64_t epoch = session_epoch_;
  const milliseconds delay = schedule[session_retry_index_++];
  session_retry_timer_ =
      timers_.SingleShot(delay, [this, epoch] { OnSavedSessionRetryTimer(epoch); });
}

void AppController::CancelSavedSessionVerificationRetry() {
  if (session_retry_timer_) timers_.Cancel(*std::exchange(session_retry_timer_, std::nullopt));
  session_retry_index_ = 0;
}

void AppController::OnSavedSessionRetryTimer(int64_t epoch) {
  session_retry_timer_.reset();
  if (session_epoch_ != epoch) return;
  Detach(kSavedSessionRecoveryEntryArea, RunSavedSessionRetry(epoch));
}

QCoro::Task<> AppController::RunSavedSessionRetry(int64_t epoch) {
  // The addresses that failed may be why the service could not be reached.
  api_.InvalidateBootstrapCache();
  if (saved_session_verification_pending_ || token_store_unreadable_) {
    co_await RecoverSavedSession(RecoveryAutoConnect::kSkipped);
  } else if (deferred_startup_auto_connect_ && !location_catalogue_available_) {
    std::optional<std::string> selected = co_await ReadSelectedLocationOrNone();
    if (session_epoch_ == epoch) co_await RefreshLocations(std::move(selected));
  }
  if (session_epoch_ != epoch) co_return;
  co_await ResumeDeferredStartupAutoConnect();
  if (session_epoch_ == epoch) ScheduleSavedSessionVerificationRetry();
}

}  // namespace kivovpn::app
