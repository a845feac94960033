/*
 * Builds a cancellable sleep from SingleShot and Cancel: the timer and the cancel signal race to
 * complete one shared state that the coroutine awaits.
 */
#include "app/runtime/timer_service.h"

#include <exception>
#include <utility>

#include "app/runtime/diagnostic_log.h"

namespace kivovpn::app {
namespace {

struct SleepState {
  Completion ended;
  bool cut_short = false;
};

}  // namespace

void TimerService::RunCallback(const std::function<void()>& callback) {
  try {
    callback();
  } catch (...) {
    DiagnosticLog::RecordFailure("timers", std::current_exception(), "timer_callback_failed");
  }
}

QCoro::Task<bool> TimerService::Sleep(std::chrono::milliseconds delay,
                                      std::optional<CancelSignal> cancel) {
  auto state = std::make_shared<SleepState>();
  const TimerId timer = SingleShot(delay, [state] { state->ended.Complete(); });
  CancelSubscription subscription;
  if (cancel) {
    subscription = cancel->OnFire([state] {
      // A cancel that comes after the delay ended must not turn the result into false.
      if (state->ended.done()) return;
      state->cut_short = true;
      state->ended.Complete();
    });
  }
  // Taken before suspending, because `this` may be gone on resumption; Cancel is then skipped.
  const std::weak_ptr<int> alive = alive_;
  co_await state->ended.Wait();
  if (state->cut_short && !alive.expired()) Cancel(timer);
  co_return !state->cut_short;
}

}  // namespace kivovpn::app
