#include "app/runtime/suspended_tasks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "app/runtime/channel_client.h"
#include "app/runtime/completion.h"
#include "app/runtime/detach.h"
#include "app/runtime/testing/loop_turns.h"
#include "app/runtime/testing/recorded_trace.h"
#include "app/runtime/testing/scripted_channel_end.h"
#include "app/runtime/testing/virtual_timer_service.h"
#include "app/runtime/when_all.h"
#include "windows/runner/engine/public/messenger_pair.h"
#include "windows/runner/engine/public/method_result.h"

namespace kivovpn::app {
namespace {

using testing::RunTask;
using testing::ScriptedAnswer;
using testing::ScriptedChannelEnd;
using testing::SettleLoop;

// Notes in `log` when the frame holding it is destroyed: "<name> gone".
class FrameWitness {
 public:
  FrameWitness(std::vector<std::string>& log, std::string name)
      : log_(log), name_(std::move(name)) {}
  ~FrameWitness() { log_.push_back(name_ + " gone"); }
  FrameWitness(const FrameWitness&) = delete;
  FrameWitness& operator=(const FrameWitness&) = delete;

 private:
  std::vector<std::string>& log_;
  std::string name_;
};

QCoro::Task<int> Inner(Completion gate, std::vector<std::string>& log, std::string name) {
  const FrameWitness witness(log, name);
  co_await gate.Wait();
  log.push_back(name + " resumed");
  co_return 1;
}

QCoro::Task<> Outer(Completion gate, std::vector<std::string>& log) {
  const FrameWitness witness(log, "outer");
  const int value = co_await Inner(gate, log, "inner");
  log.push_back("outer resumed " + std::to_string(value));
}

// Two tasks side by side: the first awaited, the second only held by the waiting frame.
QCoro::Task<> Both(Completion gate, std::vector<std::string>& log) {
  const FrameWitness witness(log, "both");
  std::vector<QCoro::Task<int>> tasks;
  tasks.push_back(Inner(gate, log, "first"));
  tasks.push_back(Inner(gate, log, "second"));
  co_await WhenAll(std::move(tasks));
  log.push_back("both resumed");
}

QCoro::Task<> CallNeverAnswered(ChannelClient& channels, std::vector<std::string>& log) {
  const FrameWitness witness(log, "call");
  co_await channels.Invoke("kivovpn/suspended_test", "slow");
  log.push_back("call resumed");
}

class SuspendedTasksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::RequireCoreApplication();
    // Other tests of the process may have left calls unanswered on purpose. Ending acts on the
    // whole thread, so those no task holds are ended first: the count starts from the held ones.
    EndSuspendedTasks();
    before_ = SuspendedWaitCount();
  }
  void TearDown() override { EXPECT_LE(SuspendedWaitCount(), before_); }

  int before_ = 0;

  testing::RecordedTrace trace_;
};

// Detached tasks that wait for answers that never come are destroyed whole, outermost frame
// first, and the answers that come later resume nothing.
TEST_F(SuspendedTasksTest, DetachedWaitsEndWithoutResumingAndLateAnswersResumeNothing) {
  Completion gate;
  std::vector<std::string> log;
  Detach("test", Outer(gate, log));
  Detach("test", Both(gate, log));
  SettleLoop();
  EXPECT_EQ(SuspendedWaitCount(), before_ + 3);

  EXPECT_GE(EndSuspendedTasks(), 2);
  EXPECT_EQ(SuspendedWaitCount(), before_);
  std::vector<std::string> gone = log;
  std::sort(gone.begin(), gone.end());
  EXPECT_EQ(gone, (std::vector<std::string>{"both gone", "first gone", "inner gone", "outer gone",
                                            "second gone"}));
  // The outer frame went before the one it awaited.
  EXPECT_EQ(log.front(), "outer gone");

  gate.Complete();
  SettleLoop();
  EXPECT_EQ(log.size(), 5u);
  EXPECT_EQ(EndSuspendedTasks(), 0);
}

// A task the caller still holds is the caller's to end: it is left waiting, and resumes.
TEST_F(SuspendedTasksTest, ATaskStillHeldIsLeftToItsHolder) {
  Completion gate;
  std::vector<std::string> log;
  QCoro::Task<> held = Outer(gate, log);
  EXPECT_EQ(EndSuspendedTasks(), 0);
  EXPECT_TRUE(log.empty());
  gate.Complete();
  RunTask(std::move(held));
  SettleLoop();
  std::sort(log.begin(), log.end());
  EXPECT_EQ(log, (std::vector<std::string>{"inner gone", "inner resumed", "outer gone",
                                           "outer resumed 1"}));
}

// A channel call the desktop client never answers: the caller's frame is destroyed, and the
// answer given afterwards resumes nothing.
TEST_F(SuspendedTasksTest, AChannelCallNeverAnsweredEndsAndItsLateAnswerResumesNothing) {
  engine::MessengerPair pair;
  ScriptedChannelEnd end(pair, "kivovpn/suspended_test");
  end.Script("slow", ScriptedAnswer::Late());
  ChannelClient channels(pair.app());
  std::vector<std::string> log;
  Detach("test", CallNeverAnswered(channels, log));
  SettleLoop();
  ASSERT_EQ(end.HeldCount(), 1u);

  EXPECT_EQ(EndSuspendedTasks(), 1);
  EXPECT_EQ(log, (std::vector<std::string>{"call gone"}));
  end.TakeHeld("slow")->Success(std::nullopt);
  SettleLoop();
  EXPECT_EQ(log, (std::vector<std::string>{"call gone"}));
}

}  // namespace
}  // namespace kivovpn::app
