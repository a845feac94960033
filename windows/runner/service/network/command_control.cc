/*
 * Holds a thread's bindings to its session and the functions through which deep code cancels,
 * records failures and counts events. Every scope saves the value it replaces and restores it at
 * its end, so scopes on one thread must nest. A non-zero cleanup deadline is itself the sign of
 * cleanup mode: it hides cancellation and redirects failures to the cleanup fields. Bindings do
 * not pass to other threads, so a thread that works for the session needs its own.
 */
#include "windows/runner/service/network/command_control.h"

#include <utility>

namespace kivovpn::network {
namespace {

thread_local CommandControl* active_control = nullptr;
thread_local uint64_t cleanup_deadline = 0;
thread_local EngineProgress* active_progress = nullptr;

}  // namespace

CommandControl* ActiveCommandControl() { return active_control; }
uint64_t CleanupDeadline() { return cleanup_deadline; }
EngineProgress* ActiveEngineProgress() { return active_progress; }

ScopedCommandControl::ScopedCommandControl(CommandControl* control)
    : previous_(std::exchange(active_control, control)) {}
ScopedCommandControl::~ScopedCommandControl() { active_control = previous_; }

ScopedCleanupMode::ScopedCleanupMode(const platform::Clock& clock) : previous_(cleanup_deadline) {
  // A nested scope keeps the outer deadline, so inner teardown steps cannot stretch the budget:
  // entered at tick 1000, the deadline stays 16000 even if another scope opens at 9000.
  if (cleanup_deadline == 0) cleanup_deadline = clock.NowMs() + kCleanupBudgetMs;
}
ScopedCleanupMode::~ScopedCleanupMode() { cleanup_deadline = previous_; }

ScopedEngineProgress::ScopedEngineProgress(EngineProgress* progress)
    : previous_(std::exchange(active_progress, progress)) {}
ScopedEngineProgress::~ScopedEngineProgress() { active_progress = previous_; }

bool IsNetworkCommandCancelled() {
  return cleanup_deadline == 0 && active_control != nullptr && active_control->cancel_requested;
}

void RecordNetworkFailure(NetworkCommandKind kind, uint32_t code) {
  CommandControl* control = active_control;
  if (control == nullptr) return;
  if (cleanup_deadline != 0) {
    control->last_cleanup_failure_code.exchange(code);
    control->last_cleanup_failure_kind.exchange(static_cast<uint32_t>(kind));
    uint32_t count = control->cleanup_failure_count.load();
    // A failed exchange reloads count, so the cap is tested again with the current value. The
    // counter therefore stops at the cap even when several threads add to it.
    while (count < kCleanupFailureCountCap &&
           !control->cleanup_failure_count.compare_exchange_weak(count, count + 1)) {
    }
    return;
  }
  // Only the first failure of a setup is kept; the kind is written last, so a reader that sees
  // a kind also sees its code.
  if (control->first_failure_kind.load() != 0) return;
  control->first_failure_code.store(code);
  control->first_failure_kind.store(static_cast<uint32_t>(kind));
}

void RecordCommandFailure(NetworkCommandKind kind, uint32_t code, FailureRecording recording) {
  if (recording == FailureRecording::kOff || active_control == nullptr) return;
  // Set on every recorded command failure of a setup, even when an earlier failure already holds
  // the first-failure fields and this one's code is dropped.
  if (cleanup_deadline == 0) active_control->command_failure_seen = true;
  RecordNetworkFailure(kind, code);
}

void CountTransportEvent(uint32_t event) {
  EngineProgress* progress = active_progress;
  if (progress == nullptr) return;
  // One lock covers the flag and the stage, so a reader that holds the mutex sees both change
  // together.
  std::lock_guard lock(progress->mutex);
  switch (event) {
    case kTransportPeerReady:
      progress->peer_ready = true;
      progress->RaiseStageLocked(kEngineStagePeerReady);
      break;
    case kTransportSendAttempt:
      EngineProgress::CountCapped(progress->send_attempts);
      break;
    case kTransportSendCompleted:
      EngineProgress::CountCapped(progress->sends_completed);
      break;
    case kTransportSendFailed:
      EngineProgress::CountCapped(progress->sends_failed);
      break;
    case kTransportPacketReceived:
      EngineProgress::CountCapped(progress->packets_received);
      break;
    default:
      break;
  }
}

}  // namespace kivovpn::network
