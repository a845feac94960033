// A wait with a limit on the module's timers: the awaited task's value, or a time-out failure when
// the limit runs out first. The task itself is not stopped; it runs on to its end alone.
#pragma once

#include <QCoro/QCoroTask>
#include <chrono>
#include <string>
#include <type_traits>
#include <utility>

#include "app/runtime/cancel_signal.h"
#include "app/runtime/failure.h"
#include "app/runtime/timer_service.h"

namespace kivovpn::app {

// Throws TransportFailure (kTimeout, `message`) once `limit` passed; `area` traces a late failure
// of the abandoned task.
template <typename T>
QCoro::Task<T> WithinTimeLimit(TimerService& timers, std::chrono::milliseconds limit,
                               QCoro::Task<T> task, std::string area, std::string message) {
  CancelSignal expired;
  const TimerId timer = timers.SingleShot(limit, [expired]() mutable { expired.Fire(); });
  try {
    if constexpr (std::is_void_v<T>) {
      co_await UntilCancelled<T>(std::move(area), std::move(task), expired);
      timers.Cancel(timer);
    } else {
      T value = co_await UntilCancelled<T>(std::move(area), std::move(task), expired);
      timers.Cancel(timer);
      co_return value;
    }
  } catch (const CancelledError&) {
    timers.Cancel(timer);
    if (expired.fired()) throw TransportFailure(FailureKind::kTimeout, std::move(message));
    throw;
  } catch (...) {
    timers.Cancel(timer);
    throw;
  }
}

}  // namespace kivovpn::app
