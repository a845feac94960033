/*
 * Checks sleeps, single shots, periodic timers and cancelling, first on virtual time and then on
 * the real Qt event loop. In the virtual tests nothing waits: Advance moves the clock, fires what
 * falls due and lets sleeping coroutines go on, so exact wake times can be compared. The Qt test
 * compares only what fired and how often, because real delays vary.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/runtime/cancel_signal.h"
#include "app/runtime/failure.h"
#include "app/runtime/qt_timer_service.h"
#include "app/runtime/testing/loop_turns.h"
#include "app/runtime/testing/recorded_trace.h"
#include "app/runtime/testing/virtual_timer_service.h"

namespace kivovpn::app {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::RunTask;
using testing::TurnLoopUntil;
using testing::VirtualClock;
using testing::VirtualTimerService;

// Sleeps through `delays` one after another, noting the monotonic time after each.
QCoro::Task<std::vector<int64_t>> SleepSeries(TimerService& timers, const Clock& clock,
                                              std::vector<seconds> delays) {
  std::vector<int64_t> woke_at;
  for (seconds delay : delays) {
    // Each sleep starts only when the one before has ended, so the noted times are running sums of
    // the delays.
    co_await timers.Sleep(delay);
    woke_at.push_back(clock.MonotonicMilliseconds());
  }
  co_return woke_at;
}

class VirtualTimerTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::RequireCoreApplication(); }

  VirtualClock clock_;
  // Built from clock_, so it must stay declared after it: members are initialised in declaration
  // order.
  VirtualTimerService timers_{clock_};
};

TEST_F(VirtualTimerTest, ATenMinuteSleepEndsAtItsDeadlineAndNotBefore) {
  QCoro::Task<bool> sleep = timers_.Sleep(seconds(600));
  timers_.Advance(milliseconds(599'999));
  EXPECT_FALSE(sleep.isReady());
  const int64_t utc_before = clock_.UtcMicroseconds();
  timers_.Advance(milliseconds(1));
  EXPECT_TRUE(sleep.isReady());
  // A sleep that reaches its deadline yields true; one cut short by a cancel signal yields false.
  EXPECT_TRUE(RunTask(std::move(sleep)));
  EXPECT_EQ(clock_.MonotonicMilliseconds(), 600'000);
  // Wall time moves along with monotonic time: one millisecond is 1,000 microseconds.
  EXPECT_EQ(clock_.UtcMicroseconds() - utc_before, 1'000);
}

TEST_F(VirtualTimerTest, ADoublingSeriesWakesAtEachDeadlineWithinOneAdvance) {
  QCoro::Task<std::vector<int64_t>> series =
      SleepSeries(timers_, clock_, {seconds(3), seconds(6), seconds(12), seconds(24), seconds(48)});
  // 3 + 6 + 12 + 24 + 48 = 93 seconds, the last deadline exactly. The later timers do not exist
  // yet when Advance begins, so it must also fire those created while it runs.
  timers_.Advance(seconds(93));
  ASSERT_TRUE(series.isReady());
  EXPECT_EQ(RunTask(std::move(series)),
            (std::vector<int64_t>{3'000, 9'000, 21'000, 45'000, 93'000}));
  EXPECT_EQ(timers_.PendingTimers(), 0u);
}

TEST_F(VirtualTimerTest, DueTimersFireInDeadlineOrderTiesInCreationOrder) {
  std::vector<std::string> fired;
  // Builds a callback that notes its name and the virtual time. The name is captured by value
  // because the parameter is gone by the time the timer fires.
  auto note = [&](std::string name) {
    return
        [&, name] { fired.push_back(name + "@" + std::to_string(clock_.MonotonicMilliseconds())); };
  };
  timers_.SingleShot(milliseconds(5), note("a"));
  timers_.SingleShot(milliseconds(3), note("b"));
  timers_.SingleShot(milliseconds(5), note("c"));
  const TimerId cancelled = timers_.SingleShot(milliseconds(4), note("cancelled"));
  const TimerId tick = timers_.Periodic(milliseconds(2), note("tick"));
  timers_.Cancel(cancelled);
  timers_.Advance(milliseconds(6));
  // The tick recurs at 2, 4 and 6; b comes at 3, nothing from the cancelled timer at 4, and at 5 a
  // precedes c because it was created first.
  EXPECT_EQ(fired, (std::vector<std::string>{"tick@2", "b@3", "tick@4", "a@5", "c@5", "tick@6"}));
  timers_.Cancel(tick);
  timers_.Advance(seconds(10));
  EXPECT_EQ(fired.size(), 6u);
  // 6 ms plus 10,000 ms: the clock goes the whole way even with no timer left to fire.
  EXPECT_EQ(clock_.MonotonicMilliseconds(), 10'006);
}

TEST_F(VirtualTimerTest, ACancelSignalCutsASleepShort) {
  CancelSignal cancel;
  QCoro::Task<bool> sleep = timers_.Sleep(seconds(600), cancel);
  timers_.Advance(seconds(1));
  cancel.Fire();
  EXPECT_FALSE(RunTask(std::move(sleep)));
  EXPECT_EQ(timers_.PendingTimers(), 0u) << "the cut sleep's timer still runs";
  EXPECT_EQ(clock_.MonotonicMilliseconds(), 1'000);
}

TEST_F(VirtualTimerTest, AThrowingCallbackIsTracedAndLaterTimersStillFire) {
  testing::RecordedTrace trace;
  bool later_fired = false;
  timers_.SingleShot(milliseconds(1), [] { throw StateError("callback failed"); });
  timers_.SingleShot(milliseconds(2), [&] { later_fired = true; });
  // One Advance covers both deadlines, so the throw at 1 ms must not leave the loop that fires the
  // timer at 2 ms.
  timers_.Advance(milliseconds(2));
  EXPECT_TRUE(later_fired);
  EXPECT_EQ(trace.events(),
            std::vector<std::string>{"timers timer_callback_failed unexpected_error"});
}

// The real timers, without any claim about how long they take.
TEST(QtTimerServiceTest, SingleShotPeriodicAndSleepRunOnTheEventLoop) {
  testing::RequireCoreApplication();
  QtTimerService timers;
  bool single_fired = false;
  timers.SingleShot(milliseconds(1), [&] { single_fired = true; });
  int ticks = 0;
  // Declared before the timer starts because the callback refers to it, and it holds the returned
  // id by the time the third tick cancels with it.
  TimerId periodic = 0;
  periodic = timers.Periodic(milliseconds(1), [&] {
    if (++ticks == 3) timers.Cancel(periodic);  // from inside its own callback
  });
  const TimerId cancelled = timers.SingleShot(milliseconds(1), [] { FAIL() << "cancelled"; });
  timers.Cancel(cancelled);
  EXPECT_TRUE(RunTask(timers.Sleep(milliseconds(1))));
  // Waits for the condition and not for a set time, so a slow machine does not change the result.
  ASSERT_TRUE(TurnLoopUntil([&] { return single_fired && ticks == 3; }));
  // Several periods later the cancelled periodic timer has not ticked again.
  EXPECT_TRUE(RunTask(timers.Sleep(milliseconds(5))));
  EXPECT_EQ(ticks, 3);
}

}  // namespace
}  // namespace kivovpn::app
