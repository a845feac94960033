/*
 * Checks how coroutine tasks are joined, raced against a cancel signal, woken by a completion and
 * left to run detached. Each test holds its tasks back with Completion gates, opens the gates in a
 * chosen order and turns the event loop so that resumed tasks can run. Step is the shared
 * workload: its entries in a list owned by the test show which tasks ended and in what order. A
 * failure that no caller receives is looked for in the recorded trace instead.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/runtime/cancel_signal.h"
#include "app/runtime/completion.h"
#include "app/runtime/detach.h"
#include "app/runtime/failure.h"
#include "app/runtime/loop_post.h"
#include "app/runtime/testing/loop_turns.h"
#include "app/runtime/testing/recorded_trace.h"
#include "app/runtime/testing/virtual_timer_service.h"
#include "app/runtime/when_all.h"

namespace kivovpn::app {
namespace {

using testing::RunTask;
using testing::SettleLoop;
using testing::TurnLoopUntil;

// Waits for `gate`, notes its name in `ended`, then yields `value` or throws a StateError.
QCoro::Task<int> Step(Completion gate, std::string name, std::vector<std::string>& ended,
                      std::optional<int> value) {
  // The gate and the name are copies kept in the coroutine frame, but `ended` is a reference, so
  // the test's list has to outlive the task.
  co_await gate.Wait();
  // Noted before the throw, so a failing step is listed as ended too.
  ended.push_back(name);
  if (!value) throw StateError(name + " failed");
  co_return *value;
}

class TasksTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::RequireCoreApplication(); }

  testing::RecordedTrace trace_;
};

TEST_F(TasksTest, WhenAllYieldsEveryValueInListOrderWhateverOrderTheyEndIn) {
  Completion first, second, third;
  std::vector<std::string> ended;
  std::vector<QCoro::Task<int>> tasks;
  tasks.push_back(Step(first, "first", ended, 1));
  tasks.push_back(Step(second, "second", ended, 2));
  tasks.push_back(Step(third, "third", ended, 3));
  QCoro::Task<std::vector<int>> all = WhenAll(std::move(tasks));
  third.Complete();
  SettleLoop();
  second.Complete();
  SettleLoop();
  // Two of the three tasks have ended here; the join still waits for the first.
  EXPECT_FALSE(all.isReady());
  first.Complete();
  // The values follow the positions in `tasks`, while `ended` below shows the reverse order of
  // ending.
  EXPECT_EQ(RunTask(std::move(all)), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(ended, (std::vector<std::string>{"third", "second", "first"}));
}

TEST_F(TasksTest, WhenAllRethrowsAFailureOnlyAfterEveryTaskEnded) {
  Completion failing, slow;
  std::vector<std::string> ended;
  std::vector<QCoro::Task<int>> tasks;
  tasks.push_back(Step(failing, "failing", ended, std::nullopt));
  tasks.push_back(Step(slow, "slow", ended, 2));
  QCoro::Task<std::vector<int>> all = WhenAll(std::move(tasks));
  failing.Complete();
  // The loop has to turn so that the failure really happens before the check; otherwise the join
  // would be unready merely because nothing had run.
  SettleLoop();
  EXPECT_FALSE(all.isReady()) << "ended before the slow task";
  slow.Complete();
  EXPECT_THROW(RunTask(std::move(all)), StateError);
  EXPECT_EQ(ended, (std::vector<std::string>{"failing", "slow"}));
}

TEST_F(TasksTest, ACompletionWakesEveryWaiterAndThoseThatComeLater) {
  struct Case {
    const char* name;
    bool fails;
  };
  for (const Case c : {Case{"completed", false}, Case{"failed", true}}) {
    SCOPED_TRACE(c.name);
    Completion completion;
    std::vector<QCoro::Task<>> early;
    for (int i = 0; i < 3; ++i) early.push_back(completion.Wait());
    SettleLoop();
    for (const QCoro::Task<>& waiter : early) EXPECT_FALSE(waiter.isReady());
    if (c.fails) {
      completion.Fail(std::make_exception_ptr(StateError("gone")));
    } else {
      completion.Complete();
    }
    // Woken on a later turn, never inside Complete or Fail.
    for (const QCoro::Task<>& waiter : early) EXPECT_FALSE(waiter.isReady());
    completion.Complete();  // a second end changes nothing
    // This fourth waiter arrives after the end and must get the same outcome as the early three.
    // In the failed case it throws StateError too, since the Complete above did not replace the
    // failure.
    early.push_back(completion.Wait());
    for (QCoro::Task<>& waiter : early) {
      if (c.fails) {
        EXPECT_THROW(RunTask(std::move(waiter)), StateError);
      } else {
        EXPECT_NO_THROW(RunTask(std::move(waiter)));
      }
    }
  }
}

TEST_F(TasksTest, ARaceYieldsTheTasksValueWhenItEndsFirst) {
  Completion gate;
  std::vector<std::string> ended;
  CancelSignal cancel;
  QCoro::Task<int> race = UntilCancelled("tasks_test", Step(gate, "work", ended, 7), cancel);
  gate.Complete();
  // Without these turns the task would not have resumed yet, and the cancel below could win the
  // race.
  SettleLoop();
  cancel.Fire();  // too late: the task already won
  EXPECT_EQ(RunTask(std::move(race)), 7);
}

TEST_F(TasksTest, ACancelThatComesFirstThrowsAndTheLoserRunsOnAndIsTraced) {
  struct Case {
    const char* name;
    bool fire_before_start;
  };
  for (const Case c : {Case{"fired during the wait", false}, Case{"fired already", true}}) {
    SCOPED_TRACE(c.name);
    // Both cases share the fixture's trace, so the first case's event would otherwise still be
    // there when the second compares the whole list.
    trace_.Clear();
    Completion gate;
    std::vector<std::string> ended;
    CancelSignal cancel;
    if (c.fire_before_start) cancel.Fire();
    QCoro::Task<int> race =
        UntilCancelled("tasks_test", Step(gate, "loser", ended, std::nullopt), cancel);
    // In the second case the signal has fired before the race began, and firing it again must do
    // no harm.
    cancel.Fire();
    EXPECT_THROW(RunTask(std::move(race)), CancelledError);
    // The gate is still closed, so the race ended without waiting for its loser.
    EXPECT_TRUE(ended.empty());
    // The losing task is not stopped: it ends later, and its failure is not lost.
    gate.Complete();
    // The loser must finish inside this iteration: it still refers to `ended`, which is destroyed
    // at the end of the loop body.
    SettleLoop();
    EXPECT_EQ(ended, std::vector<std::string>{"loser"});
    EXPECT_EQ(trace_.events(),
              std::vector<std::string>{"tasks_test cancelled_task_failed unexpected_error"});
  }
}

TEST_F(TasksTest, AFailingDetachedTaskIsTracedAndTheLoopGoesOn) {
  Completion gate;
  std::vector<std::string> ended;
  Detach("tasks_test", Step(gate, "detached", ended, std::nullopt));
  gate.Complete();
  SettleLoop();
  EXPECT_EQ(ended, std::vector<std::string>{"detached"});
  EXPECT_EQ(trace_.events(),
            std::vector<std::string>{"tasks_test detached_failed unexpected_error"});
  // The loop still turns and runs what comes next.
  bool ran = false;
  PostToLoop([&] { ran = true; });
  EXPECT_TRUE(TurnLoopUntil([&] { return ran; }));
  Completion next;
  Detach("tasks_test", Step(next, "next", ended, 1));
  next.Complete();
  SettleLoop();
  EXPECT_EQ(ended, (std::vector<std::string>{"detached", "next"}));
  // Still only the first task's event: a detached task that ends with a value leaves no trace.
  EXPECT_EQ(trace_.events().size(), 1u);
}

}  // namespace
}  // namespace kivovpn::app
