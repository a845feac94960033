// Virtual time for the module's tests: a clock that moves only when told, and a timer service on
// it, so schedules of minutes run in milliseconds and in a fixed order.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>

#include "app/runtime/clock.h"
#include "app/runtime/timer_service.h"

namespace kivovpn::app::testing {

class VirtualClock final : public Clock {
 public:
  // 2026-01-01T00:00:00Z and monotonic zero unless told otherwise.
  explicit VirtualClock(int64_t utc_microseconds = 1767225600000000, int64_t monotonic_ms = 0)
      : utc_microseconds_(utc_microseconds), monotonic_ms_(monotonic_ms) {}

  int64_t UtcMicroseconds() const override { return utc_microseconds_; }
  int64_t MonotonicMilliseconds() const override { return monotonic_ms_; }

  // Moves both clocks forward.
  void Advance(std::chrono::milliseconds by);
  // Moves the wall clock alone, as a system suspend does: monotonic time, and with it every timer,
  // stands still.
  void AdvanceWallClockOnly(std::chrono::milliseconds by);

 private:
  int64_t utc_microseconds_;
  int64_t monotonic_ms_;
};

class VirtualTimerService final : public TimerService {
 public:
  explicit VirtualTimerService(VirtualClock& clock) : clock_(clock) {}

  TimerId SingleShot(std::chrono::milliseconds delay, std::function<void()> callback) override;
  TimerId Periodic(std::chrono::milliseconds period, std::function<void()> callback) override;
  void Cancel(TimerId id) override;

  // Moves the clock `by` forward. The timers due on the way fire in deadline order (equal
  // deadlines in creation order), each on its own turn of the event loop with the clock at its
  // deadline; the loop is turned until what the firing posted has run before the next one.
  void Advance(std::chrono::milliseconds by);

  size_t PendingTimers() const { return timers_.size(); }

 private:
  struct Timer {
    int64_t deadline_ms;
    std::optional<int64_t> period_ms;
    std::function<void()> callback;
  };
  TimerId Add(int64_t delay_ms, std::optional<int64_t> period_ms, std::function<void()> callback);

  VirtualClock& clock_;
  TimerId next_id_ = 1;
  // By id, which is the creation order.
  std::map<TimerId, Timer> timers_;
};

// Turns the event loop until no work posted through the runtime is left (bounded).
void SettleLoop();

}  // namespace kivovpn::app::testing
