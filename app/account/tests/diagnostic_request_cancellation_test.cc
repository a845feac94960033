/*
 * Tests a cancellation token through its copies: firing it runs the registered action once, makes
 * Check throw DiagnosticsFailure and ends a wait that is still pending. The wait tests block a
 * coroutine on a gate, so the order of Cancel and Complete decides which outcome wins.
 */
#include "app/account/diagnostic_request_cancellation.h"

#include <gtest/gtest.h>

#include "app/runtime/completion.h"
#include "app/runtime/testing/loop_turns.h"

namespace kivovpn::app {
namespace {

using testing::RequireCoreApplication;
using testing::RunTask;

// An exception of another type is not caught here; it leaves the function and fails the test that
// called it.
void ExpectCancelled(const std::function<void()>& call) {
  try {
    call();
    ADD_FAILURE() << "not cancelled";
  } catch (const DiagnosticsFailure& failure) {
    EXPECT_EQ(failure.code(), "diagnostic_cancelled");
  }
}

QCoro::Task<int> AfterGate(Completion gate, int value) {
  co_await gate.Wait();
  co_return value;
}

TEST(DiagnosticRequestCancellation, FiresOnceAndRunsTheAbortActionOnce) {
  DiagnosticRequestCancellation token;
  int aborts = 0;
  token.SetOnCancel([&] { ++aborts; });
  EXPECT_FALSE(token.IsCancelled());
  EXPECT_NO_THROW(token.Check());
  // Taken before Cancel, so the checks below show that copies share one state and are not
  // snapshots.
  const DiagnosticRequestCancellation copy = token;
  copy.IsCancelled();
  token.Cancel();
  token.Cancel();
  EXPECT_EQ(aborts, 1);
  EXPECT_TRUE(copy.IsCancelled());
  ExpectCancelled([&] { copy.Check(); });

  // A cleared action is not run.
  DiagnosticRequestCancellation cleared;
  cleared.SetOnCancel([&] { ++aborts; });
  cleared.ClearOnCancel();
  cleared.Cancel();
  EXPECT_EQ(aborts, 1);
}

TEST(DiagnosticRequestCancellation, WaitEndsAsSoonAsTheTokenFires) {
  RequireCoreApplication();
  {
    DiagnosticRequestCancellation token;
    Completion never;
    // QCoro tasks start running when they are created, so this wait is already parked on the gate
    // when the token fires.
    QCoro::Task<int> waiting = token.Wait(AfterGate(never, 1));
    token.Cancel();
    ExpectCancelled([&] { RunTask(std::move(waiting)); });
    never.Complete();  // the late result is dropped
  }
  {
    DiagnosticRequestCancellation token;
    Completion gate;
    QCoro::Task<int> waiting = token.Wait(AfterGate(gate, 7));
    gate.Complete();
    EXPECT_EQ(RunTask(std::move(waiting)), 7);
    token.Cancel();  // too late to matter
  }
  {
    DiagnosticRequestCancellation token;
    token.Cancel();
    Completion never;
    ExpectCancelled([&] { RunTask(token.Wait(AfterGate(never, 1))); });
    never.Complete();  // lets the abandoned wait end, as a real operation does
  }
}

}  // namespace
}  // namespace kivovpn::app
