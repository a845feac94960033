/*
 * Runs timers against a clock that moves only by explicit steps. Scheduling stores an absolute
 * deadline in one map; Advance takes the earliest due timer, sets the clock to its deadline, posts
 * its callback to the event loop and turns the loop until posted work is gone. Callbacks may
 * therefore schedule or cancel timers while an advance is under way.
 */
#include "app/runtime/testing/virtual_timer_service.h"

#include <QCoreApplication>
#include <algorithm>
#include <stdexcept>
#include <utility>

#include "app/runtime/loop_post.h"

namespace kivovpn::app::testing {

void VirtualClock::Advance(std::chrono::milliseconds by) {
  monotonic_ms_ += by.count();
  utc_microseconds_ += by.count() * 1000;
}

void VirtualClock::AdvanceWallClockOnly(std::chrono::milliseconds by) {
  utc_microseconds_ += by.count() * 1000;
}

void SettleLoop() {
  // A chain of posts that never ends is a fault of the test's subject, not a wait.
  constexpr int kMaxTurns = 100000;
  // The count is read before a turn is taken, so a loop with nothing posted returns at once.
  for (int turn = 0; PendingLoopPosts() > 0; ++turn) {
    if (turn == kMaxTurns) throw std::runtime_error("the event loop does not settle");
    QCoreApplication::processEvents();
  }
}

TimerId VirtualTimerService::SingleShot(std::chrono::milliseconds delay,
                                        std::function<void()> callback) {
  return Add(delay.count(), std::nullopt, std::move(callback));
}

TimerId VirtualTimerService::Periodic(std::chrono::milliseconds period,
                                      std::function<void()> callback) {
  // A period of zero would fire forever within one instant.
  const int64_t period_ms = std::max<int64_t>(period.count(), 1);
  return Add(period_ms, period_ms, std::move(callback));
}

void VirtualTimerService::Cancel(TimerId id) { timers_.erase(id); }

TimerId VirtualTimerService::Add(int64_t delay_ms, std::optional<int64_t> period_ms,
                                 std::function<void()> callback) {
  const TimerId id = next_id_++;
  // A negative delay counts as zero: the timer is due now but still waits for an Advance.
  timers_.emplace(id, Timer{clock_.MonotonicMilliseconds() + std::max<int64_t>(delay_ms, 0),
                            period_ms, std::move(callback)});
  return id;
}

void VirtualTimerService::Advance(std::chrono::milliseconds by) {
  // Fixed before settling, so timers added by work already posted can still fall due within this
  // advance.
  const int64_t target = clock_.MonotonicMilliseconds() + by.count();
  SettleLoop();
  for (;;) {
    // The earliest deadline; among equal ones the lowest id, which map order gives first.
    auto next = timers_.end();
    // Searched afresh for each firing, because the last callback may have changed the map.
    for (auto it = timers_.begin(); it != timers_.end(); ++it) {
      if (it->second.deadline_ms <= target &&
          (next == timers_.end() || it->second.deadline_ms < next->second.deadline_ms)) {
        next = it;
      }
    }
    if (next == timers_.end()) break;
    const int64_t now = clock_.MonotonicMilliseconds();
    clock_.Advance(std::chrono::milliseconds(std::max<int64_t>(next->second.deadline_ms - now, 0)));
    // Copied, and the timer re-armed or erased, before the callback runs, so a callback can cancel
    // its own id.
    std::function<void()> callback = next->second.callback;
    if (next->second.period_ms) {
      // Counted from the old deadline, so periods do not drift: period 10, advance 25 fires at 10
      // and 20.
      next->second.deadline_ms += *next->second.period_ms;
    } else {
      timers_.erase(next);
    }
    PostToLoop([callback = std::move(callback)] { RunCallback(callback); });
    SettleLoop();
  }
  const int64_t now = clock_.MonotonicMilliseconds();
  if (target > now) clock_.Advance(std::chrono::milliseconds(target - now));
}

}  // namespace kivovpn::app::testing
