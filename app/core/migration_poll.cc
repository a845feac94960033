// Following a running location migration: polls at the service's Retry-After (1 to 120 seconds)
// for at most 120 seconds after it started or was resumed here, one poll at a time under a poll
// generation; the resume from the marker a migration leaves across restarts; and forgetting it.
#include <QString>
#include <algorithm>
#include <utility>

#include "app/core/app_controller.h"
#include "app/core/controller_texts.h"
#include "app/core/controller_traces.h"
#include "app/core/qml_operation.h"
#include "app/runtime/detach.h"

namespace kivovpn::app {
namespace {

constexpr char kArea[] = "location_migration";
// The wait after a failure that is not an ApiException, which brings no delay of the service's
// own.
constexpr int64_t kRetrySoonSeconds = 2;
constexpr int64_t kMinPollSeconds = 1;
constexpr int64_t kMaxPollSeconds = 120;
constexpr int64_t kFollowLimitMs = 120000;

QString TextOrEmpty(const std::optional<std::string>& text) {
  return text ? QString::fromStdString(*text) : QString();
}

}  // namespace

QString AppController::migrationProgressText() const { return TextOrEmpty(migration_progress_); }
QString AppController::migrationMessageText() const { return TextOrEmpty(migration_message_); }

// Replaces a poll still waiting, so that at most one timer is armed. Without a started stopwatch
// the time followed counts as 0 and the limit cannot end the polling.
void AppController::ScheduleLocationMigrationPoll(int64_t seconds) {
  if (migration_poll_timer_) {
    timers_.Cancel(*migration_poll_timer_);
    migration_poll_timer_.reset();
  }
  const int64_t followed_ms = migration_stopwatch_started_ms_ ? clock_.MonotonicMilliseconds() -
                                                                    *migration_stopwatch_started_ms_
                                                              : 0;
  if (followed_ms >= kFollowLimitMs) {
    // The marker stays: the next start-up or sign-in picks the migration up again.
    is_polling_migration_ = false;
    migration_progress_ = kMigrationAbandonedText;
    Notify();
    return;
  }
  // A delay of 0 becomes 1 second, which keeps the polling from turning into a tight loop, and 600
  // becomes 120.
  const int64_t delay = std::clamp(seconds, kMinPollSeconds, kMaxPollSeconds);
  // Captured by value: CancelLocationMigrationPolling raises the member, so a callback from before
  // that sees two different numbers and does nothing.
  const int64_t generation = migration_poll_generation_;
  migration_poll_timer_ = timers_.SingleShot(std::chrono::seconds(delay), [this, generation] {
    if (generation != migration_poll_generation_) return;
    migration_poll_timer_.reset();
    // No migration is in memory when a resume failed before any reply was accepted; the stored
    // marker is then all there is to go by.
    if (location_migration_) {
      Detach(kArea, PollLocationMigration());
    } else {
      Detach(kArea, ResumeStoredLocationMigration());
    }
  });
}

QCoro::Task<> AppController::PollLocationMigrationNow() { co_await PollLocationMigration(); }

QCoro::QmlTask AppController::pollLocationMigrationNow() {
  return QmlOperation(*this, kArea, PollLocationMigration());
}

// One poll from start to end: it reads the token, asks the service (or finishes a migration
// already known to be ready) and passes the reply to AcceptLocationMigration. Whatever happens
// while it is suspended is caught by asking current() again before acting on a result.
QCoro::Task<> AppController::PollLocationMigration() {
  // The flag works as a lock against a second poll, from the timer or from QML. It is raised below
  // before the first co_await, so no other call can slip in between.
  if (is_polling_migration_ || !location_migration_) co_return;
  const int64_t generation = migration_poll_generation_;
  const int64_t epoch = session_epoch_;
  const std::optional<std::string> user =
      profile_ ? std::optional(profile_->user_id) : std::nullopt;
  // The generation changes when polling is cancelled, the epoch with the session, the user with
  // the account: if one of them has moved, the result belongs to nobody here. The references stay
  // valid because the lambda lives in the same coroutine frame as what it captures.
  const auto current = [&] {
    const std::optional<std::string> user_now =
        profile_ ? std::optional(profile_->user_id) : std::nullopt;
    return generation == migration_poll_generation_ && IsCurrentSession(epoch) && user == user_now;
  };
  is_polling_migration_ = true;
  Notify();

  std::optional<platform::SecretBytes> token;
  try {
    token = co_await store_.Token();
  } catch (...) {
    // An unreadable token is no token.
  }
  std::exception_ptr failure;
  // Without a token nothing is asked and no further poll is set here, but the flag is still
  // lowered at the end.
  if (token) {
    try {
      if (location_migration_ && current()) {
        // A copy, because ClearLocationMigrationState may reset the member while the request is
        // under way.
        const LocationMigration known = *location_migration_;
        if (known.status == LocationMigrationStatus::kReady) {
          co_await FinishLocationMigration(known, std::nullopt);
        } else {
          LocationMigration reply =
              co_await api_.GetLocationMigration(known.device_id, known.migration_id, *token);
          if (current()) co_await AcceptLocationMigration(std::move(reply), std::nullopt);
        }
      }
    } catch (...) {
      failure = std::current_exception();
    }
  }
  // Handled here and not in the catch block, since C++ forbids co_await inside a handler. The
  // failure of a superseded poll is dropped.
  if (failure && current()) {
    if (const std::optional<ApiException> error = FailureAs<ApiException>(failure)) {
      co_await HandleLocationMigrationError(*error, ResumeMarker::kKeep);
    } else {
      FailureTrace("account", "location_migration", failure, std::nullopt);
      migration_message_ = kMigrationProgressUnavailableText;
      ScheduleLocationMigrationPoll(kRetrySoonSeconds);
    }
  }
  // After a cancellation the flag is already down, and a newer poll may have raised it again:
  // lowering it here would let two polls overlap.
  if (current()) {
    is_polling_migration_ = false;
    Notify();
  }
}

// Cancelling the timer does not stop a poll already waiting for its reply; the raised generation
// does, by making that poll's current() false.
void AppController::CancelLocationMigrationPolling() {
  ++migration_poll_generation_;
  if (migration_poll_timer_) {
    timers_.Cancel(*migration_poll_timer_);
    migration_poll_timer_.reset();
  }
  is_polling_migration_ = false;
}

// Forgets what is held in memory; the stored marker is not touched here. Resetting the stopwatch
// gives the next migration a full 120 seconds of its own.
void AppController::ClearLocationMigrationState() {
  CancelLocationMigrationPolling();
  location_migration_.reset();
  migration_target_.reset();
  migration_progress_.reset();
  migration_message_.reset();
  location_change_destination_protocol_.reset();
  migration_stopwatch_started_ms_.reset();
}

// Rebuilds the migration from the stored marker: reads token and marker, checks that the marker
// belongs to this user and this device, then asks the service for the state. The checks come after
// both reads because the account may change while they are suspended.
QCoro::Task<> AppController::ResumeStoredLocationMigration(
    std::optional<VpnOperationId> operation) {
  const int64_t generation = migration_poll_generation_;
  const int64_t epoch = session_epoch_;
  const auto current = [&] {
    return generation == migration_poll_generation_ && IsCurrentSession(epoch);
  };
  std::optional<platform::SecretBytes> token;
  try {
    token = co_await store_.Token();
  } catch (...) {
    // An unreadable token is no token.
  }
  std::optional<StoredLocationMigration> marker;
  try {
    marker = co_await store_.LocationMigration();
  } catch (...) {
    // An unreadable marker is none; it stays as it is.
  }
  // Another user's or another device's marker is left alone.
  if (!profile_ || !token || !marker || !current() || marker->user != profile_->user_id ||
      !current_device_id_ || marker->device != *current_device_id_) {
    co_return;
  }
  migration_target_ = CatalogueLocation(marker->target);
  // A stopwatch already running is kept, so resumes repeated by the timer count against the same
  // 120 seconds and cannot go on without end.
  if (!migration_stopwatch_started_ms_) {
    migration_stopwatch_started_ms_ = clock_.MonotonicMilliseconds();
  }
  std::exception_ptr failure;
  try {
    LocationMigration reply =
        co_await api_.GetLocationMigration(marker->device, marker->id, *token);
    if (current()) co_await AcceptLocationMigration(std::move(reply), operation);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure || !current()) co_return;
  if (const std::optional<ApiException> error = FailureAs<ApiException>(failure)) {
    co_await HandleLocationMigrationError(*error, ResumeMarker::kKeep);
    co_return;
  }
  FailureTrace("account", "location_migration", failure, std::nullopt);
  migration_message_ = kMigrationResumeLaterText;
  ScheduleLocationMigrationPoll(kRetrySoonSeconds);
  Notify();
}

}  // namespace kivovpn::app
