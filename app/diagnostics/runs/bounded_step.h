// One step of a diagnostic run bound in time: its answer, or a time-out when the bound passes
// first (the late answer is dropped).
#pragma once

#include <QCoro/QCoroTask>
#include <chrono>
#include <exception>
#include <optional>

#include "app/runtime/cancel_signal.h"
#include "app/runtime/failure.h"
#include "app/runtime/timer_service.h"

namespace kivovpn::app {

template <typename T>
QCoro::Task<T> Bounded(TimerService& timers, std::chrono::milliseconds bound, QCoro::Task<T> task) {
  CancelSignal expired;
  const TimerId timer = timers.SingleShot(bound, [expired]() mutable { expired.Fire(); });
  std::optional<T> value;
  std::exception_ptr failure;
  try {
    value.emplace(co_await UntilCancelled<T>("diagnostics", std::move(task), expired));
  } catch (const CancelledError&) {
    failure = std::make_exception_ptr(
        TransportFailure(FailureKind::kTimeout, "The diagnostic step ran out of time."));
  } catch (...) {
    failure = std::current_exception();
  }
  timers.Cancel(timer);
  if (failure) std::rethrow_exception(failure);
  T result = std::move(*value);
  co_return result;
}

inline bool IsTimeout(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const AppFailure& app) {
    return app.kind() == FailureKind::kTimeout;
  } catch (...) {
    return false;
  }
}

}  // namespace kivovpn::app
