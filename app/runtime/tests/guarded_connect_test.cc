/*
 * Connects QObject's objectNameChanged through ConnectGuarded to handlers that throw, and checks
 * that the exception ends in one trace event instead of reaching Qt or the emitter. One test
 * delivers through the event loop, the other directly inside the emitting call.
 */
#include "app/runtime/guarded_connect.h"

#include <gtest/gtest.h>

#include <QObject>
#include <QTimer>
#include <memory>
#include <string>
#include <vector>

#include "app/runtime/failure.h"
#include "app/runtime/testing/loop_turns.h"
#include "app/runtime/testing/recorded_trace.h"

namespace kivovpn::app {
namespace {

// A queued emission is delivered by the loop itself: what the handler throws must stop there.
TEST(ConnectGuardedTest, AThrowingHandlerIsTracedAndTheLoopGoesOn) {
  testing::RequireCoreApplication();
  testing::RecordedTrace trace;
  QObject sender;
  QObject context;
  int calls = 0;
  ConnectGuarded(
      &sender, &QObject::objectNameChanged, &context, {.area = "signals_test"},
      [&](const QString& name) {
        ++calls;
        if (name == "bad") throw StateError("handler failed");
      },
      Qt::QueuedConnection);
  // The two names differ because Qt emits objectNameChanged only on a real change.
  sender.setObjectName("bad");
  sender.setObjectName("good");
  // A count of two shows that the second emission was still delivered after the first one threw.
  EXPECT_TRUE(testing::TurnLoopUntil([&] { return calls == 2; }));
  // No event was given, so the default name signal_handler_failed appears.
  EXPECT_EQ(trace.events(),
            std::vector<std::string>{"signals_test signal_handler_failed unexpected_error"});
}

TEST(ConnectGuardedTest, TakesFewerArgumentsAndEndsWithItsContext) {
  testing::RequireCoreApplication();
  testing::RecordedTrace trace;
  QObject sender;
  auto context = std::make_unique<QObject>();
  int calls = 0;
  ConnectGuarded(&sender, &QObject::objectNameChanged, context.get(),
                 {.area = "signals_test", .event = "name_failed"}, [&] {
                   ++calls;
                   throw StateError("handler failed");
                 });
  // The handler runs inside this call; an escaping exception would end the test here.
  sender.setObjectName("one");
  // Destroying the context disconnects the handler, so "two" leaves the count at one.
  context.reset();
  sender.setObjectName("two");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(trace.events(), std::vector<std::string>{"signals_test name_failed unexpected_error"});
}

}  // namespace
}  // namespace kivovpn::app
