#include "windows/runner/ovpn/client/keepalive_timer.h"

#include <gtest/gtest.h>

namespace kivovpn::ovpn {
namespace {

TEST(KeepaliveTimer, PingsWhenIdleAndGivesUpWhenTheServerIsSilent) {
  PushOptions pushed;
  pushed.ping = 10;
  pushed.ping_restart = 60;
  KeepaliveTimer timer;
  EXPECT_EQ(timer.Due(1'000'000), KeepaliveAction::kNone);  // not started: nothing fires
  timer.Start(pushed, 0);
  EXPECT_EQ(timer.NextDeadlineMs(), 10'000u);
  EXPECT_EQ(timer.Due(9'999), KeepaliveAction::kNone);
  EXPECT_EQ(timer.Due(10'000), KeepaliveAction::kSendPing);
  timer.OnSent(10'000);
  EXPECT_EQ(timer.Due(19'999), KeepaliveAction::kNone);
  timer.OnReceived(30'000);
  timer.OnSent(85'000);
  EXPECT_EQ(timer.Due(89'999), KeepaliveAction::kNone);
  EXPECT_EQ(timer.Due(90'000), KeepaliveAction::kRestart);  // restart wins over a due ping
  timer.Stop();
  EXPECT_EQ(timer.Due(1'000'000), KeepaliveAction::kNone);
}

// A ping that could not be sealed must not stay due, or the event loop would wake at once for
// it again and again.
TEST(KeepaliveTimer, TakingADuePingCountsItAsSentEvenWhenNothingWent) {
  PushOptions pushed;
  pushed.ping = 10;
  pushed.ping_restart = 60;
  KeepaliveTimer timer;
  timer.Start(pushed, 0);
  EXPECT_EQ(timer.Take(9'999), KeepaliveAction::kNone);
  EXPECT_EQ(timer.Take(10'000), KeepaliveAction::kSendPing);
  EXPECT_EQ(timer.Take(10'000), KeepaliveAction::kNone);
  EXPECT_EQ(timer.Take(19'999), KeepaliveAction::kNone);
  EXPECT_EQ(timer.NextDeadlineMs(), 20'000u);
  EXPECT_EQ(timer.Take(20'000), KeepaliveAction::kSendPing);
  // Losing the peer is still reported, every time it is asked.
  EXPECT_EQ(timer.Take(60'000), KeepaliveAction::kRestart);
  EXPECT_EQ(timer.Take(60'000), KeepaliveAction::kRestart);
}

TEST(KeepaliveTimer, PingExitEndsInsteadOfRestarting) {
  PushOptions pushed;
  pushed.ping_exit = 5;
  KeepaliveTimer timer;
  timer.Start(pushed, 100);
  EXPECT_EQ(timer.Due(5'099), KeepaliveAction::kNone);
  EXPECT_EQ(timer.Due(5'100), KeepaliveAction::kExit);
  timer.Start(PushOptions{}, 0);
  EXPECT_EQ(timer.NextDeadlineMs(), std::nullopt);
}

}  // namespace
}  // namespace kivovpn::ovpn
