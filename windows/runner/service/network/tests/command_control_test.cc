/*
 * Checks how failures, cancellation and transport events reach whatever is bound at that moment.
 * Scoped guards bind a control or a progress object or switch cleanup mode on, and free functions
 * act on the current binding, so the tests turn on the order in which guards open and close. A
 * control keeps the first setup failure and, from cleanup mode, the latest failure with a count.
 */
#include "windows/runner/service/network/command_control.h"

#include <gtest/gtest.h>

#include "windows/runner/platform/core/fakes/clock_fake.h"

namespace kivovpn::network {
namespace {

constexpr auto kRouteAdd = NetworkCommandKind::kCommandRouteAdd;
constexpr auto kRouteRemove = NetworkCommandKind::kRouteRemove;

TEST(CommandControl, KeepsTheFirstSetupFailureAndEveryCleanupFailure) {
  CommandControl control;
  ScopedCommandControl bound(&control);
  RecordCommandFailure(kRouteAdd, 2, FailureRecording::kOn);
  // This second failure must leave the kind and code of the first in place.
  RecordNetworkFailure(NetworkCommandKind::kSetupActions, 3);
  EXPECT_EQ(control.first_failure_kind, static_cast<uint32_t>(kRouteAdd));
  EXPECT_EQ(control.first_failure_code, 2u);
  EXPECT_TRUE(control.command_failure_seen);
  EXPECT_EQ(control.cleanup_failure_count, 0u);

  platform::FakeClock clock;
  {
    ScopedCleanupMode cleanup(clock);
    EXPECT_EQ(CleanupDeadline(), clock.NowMs() + kCleanupBudgetMs);
    // The setup failure above set this, so it is cleared to show that a cleanup failure does not
    // set it again.
    control.command_failure_seen = false;
    RecordCommandFailure(kRouteRemove, 5, FailureRecording::kOn);
    RecordNetworkFailure(kRouteRemove, 1168);
    EXPECT_FALSE(control.command_failure_seen);  // only set outside cleanup mode
    EXPECT_EQ(control.last_cleanup_failure_kind, static_cast<uint32_t>(kRouteRemove));
    EXPECT_EQ(control.last_cleanup_failure_code, 1168u);
    EXPECT_EQ(control.cleanup_failure_count, 2u);
    {
      ScopedCleanupMode nested(clock);  // an enclosing teardown's deadline stays
      clock.Advance(1000);
      // Taking off the 1000 ms just advanced gives the time the outer scope opened, so the
      // deadline is fixed then and does not move with the clock.
      EXPECT_EQ(CleanupDeadline(), clock.NowMs() - 1000 + kCleanupBudgetMs);
    }
    // One below the cap: the first failure reaches it and the second must not pass it.
    control.cleanup_failure_count = kCleanupFailureCountCap - 1;
    RecordNetworkFailure(kRouteRemove, 5);
    RecordNetworkFailure(kRouteRemove, 5);
    EXPECT_EQ(control.cleanup_failure_count, kCleanupFailureCountCap);
  }
  // Zero means that no cleanup deadline applies. The setup failure recorded before the cleanup is
  // still there.
  EXPECT_EQ(CleanupDeadline(), 0u);
  EXPECT_EQ(control.first_failure_kind, static_cast<uint32_t>(kRouteAdd));
  EXPECT_EQ(control.first_failure_code, 2u);
}

TEST(CommandControl, RecordsNothingWithoutABoundControlOrWhenAskedNotTo) {
  CommandControl control;
  RecordNetworkFailure(kRouteAdd, 2);  // not bound yet
  {
    ScopedCommandControl bound(&control);
    EXPECT_EQ(ActiveCommandControl(), &control);
    RecordCommandFailure(kRouteAdd, 2, FailureRecording::kOff);
    {
      // Binding null hides the outer control until this scope ends, after which the outer one is
      // active again.
      ScopedCommandControl unbound(nullptr);
      RecordNetworkFailure(kRouteAdd, 2);
    }
    EXPECT_EQ(ActiveCommandControl(), &control);
  }
  EXPECT_EQ(ActiveCommandControl(), nullptr);
  EXPECT_EQ(control.first_failure_kind, 0u);
  EXPECT_FALSE(control.command_failure_seen);
}

TEST(CommandControl, CancellationHoldsOnlyOutsideCleanupMode) {
  CommandControl control;
  control.cancel_requested = true;
  EXPECT_FALSE(IsNetworkCommandCancelled());  // no control bound
  ScopedCommandControl bound(&control);
  EXPECT_TRUE(IsNetworkCommandCancelled());
  // The request stays set in the control, but cleanup mode masks it for whoever asks.
  ScopedCleanupMode cleanup;
  EXPECT_FALSE(IsNetworkCommandCancelled());
}

TEST(CountTransportEvent, CountsIntoTheBoundProgressUpToTheCap) {
  CountTransportEvent(kTransportPeerReady);  // nothing bound: nothing happens
  EngineProgress progress;
  ScopedEngineProgress bound(&progress);
  // The last two values are no known events, and the counts below leave no room for them.
  for (const uint32_t event :
       {kTransportSendAttempt, kTransportSendAttempt, kTransportSendCompleted, kTransportSendFailed,
        kTransportPacketReceived, 5u, 0xFFFFFFFFu}) {
    CountTransportEvent(event);
  }
  EXPECT_FALSE(progress.peer_ready);
  EXPECT_EQ(progress.send_attempts, 2u);
  EXPECT_EQ(progress.sends_completed, 1u);
  EXPECT_EQ(progress.sends_failed, 1u);
  EXPECT_EQ(progress.packets_received, 1u);
  CountTransportEvent(kTransportPeerReady);
  EXPECT_TRUE(progress.peer_ready);
  EXPECT_EQ(progress.highest_stage, kEngineStagePeerReady);
  progress.highest_stage = 5;  // a later stage is never lowered
  CountTransportEvent(kTransportPeerReady);
  EXPECT_EQ(progress.highest_stage, 5u);
  // At the cap the counter stays put instead of growing or wrapping.
  progress.packets_received = kEngineCounterCap;
  CountTransportEvent(kTransportPacketReceived);
  EXPECT_EQ(progress.packets_received, kEngineCounterCap);
}

}  // namespace
}  // namespace kivovpn::network
