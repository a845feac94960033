/*
 * Drives the sending side of the reliable layer with a fake clock: messages are queued under
 * rising ids, taken when due and dropped once acknowledged. Taking a message counts as sending it
 * and starts its next timeout, so the order of clock steps and takes decides each result.
 */
#include "windows/runner/ovpn/reliable_sender.h"

#include <gtest/gtest.h>

#include <vector>

#include "windows/runner/platform/core/fakes/clock_fake.h"

namespace kivovpn::ovpn {
namespace {

// Returns ids rather than the pointers, which refer to messages held by the sender.
std::vector<uint32_t> TakeDueIds(ReliableSender& sender) {
  std::vector<const ReliableMessage*> due;
  sender.TakeDue(due);
  std::vector<uint32_t> ids;
  for (const ReliableMessage* m : due) ids.push_back(m->id);
  return ids;
}

TEST(ReliableSender, RetransmitsAtTwoSixFourteenThirtySeconds) {
  platform::FakeClock clock(0);
  ReliableSender sender(clock);
  ASSERT_EQ(sender.Queue(Opcode::kControlHardResetClientV3, {}), 0u);
  struct Tick {
    uint64_t at_ms;
    bool sent;
  };
  // The timeout doubles with each send: 2, 4, 8, 16 and 32 s after the previous one, which gives
  // 0, 2, 6, 14, 30 and 62 s. Each send is paired with a check 1 ms earlier.
  constexpr Tick kTicks[] = {{0, true},      {1'999, false}, {2'000, true},  {5'999, false},
                             {6'000, true},  {13'999, false}, {14'000, true}, {29'999, false},
                             {30'000, true}, {61'999, false}, {62'000, true}};
  for (const Tick& t : kTicks) {
    clock.Set(t.at_ms);
    EXPECT_EQ(TakeDueIds(sender).size(), t.sent ? 1u : 0u) << t.at_ms;
  }
  // The send at 62 s set a timeout of 64 s.
  EXPECT_EQ(sender.NextDeadlineMs(), 126'000u);
  EXPECT_TRUE(sender.Acknowledge(0));
  // An id that is no longer outstanding is reported as unknown, and with nothing left there is no
  // deadline.
  EXPECT_FALSE(sender.Acknowledge(0));
  EXPECT_FALSE(sender.NextDeadlineMs());
}

TEST(ReliableSender, HoldsAtMostSixAndNeverMoreThanSixAheadOfTheOldest) {
  platform::FakeClock clock(0);
  ReliableSender sender(clock);
  for (uint32_t id = 0; id < 6; ++id) EXPECT_EQ(sender.Queue(Opcode::kControlV1, {}), id);
  EXPECT_FALSE(sender.Queue(Opcode::kControlV1, {}));
  // Acking 1..5 frees slots, but 0 still holds the window at ids below 6.
  for (uint32_t id = 1; id < 6; ++id) sender.Acknowledge(id);
  EXPECT_FALSE(sender.CanQueue());
  sender.Acknowledge(0);
  EXPECT_EQ(sender.Queue(Opcode::kControlV1, {}), 6u);
}

TEST(ReliableSender, ResendsAfterThreeLaterAcks) {
  platform::FakeClock clock(0);
  ReliableSender sender(clock);
  for (int i = 0; i < 4; ++i) sender.Queue(Opcode::kControlV1, {});
  EXPECT_EQ(TakeDueIds(sender), (std::vector<uint32_t>{0, 1, 2, 3}));
  clock.Advance(100);
  sender.Acknowledge(1);
  sender.Acknowledge(2);
  EXPECT_TRUE(TakeDueIds(sender).empty());
  // The third ack for a later id marks message 0 as lost, so it goes out at 100 ms instead of
  // waiting for 2 s.
  sender.Acknowledge(3);
  EXPECT_EQ(TakeDueIds(sender), (std::vector<uint32_t>{0}));
}

TEST(ReliableSender, BurstResendsEverythingWithTheInitialTimeout) {
  platform::FakeClock clock(0);
  ReliableSender sender(clock);
  sender.Queue(Opcode::kControlV1, {});
  TakeDueIds(sender);
  clock.Set(2'000);
  TakeDueIds(sender);  // timeout now 4 s
  clock.Set(3'000);
  sender.Burst();
  EXPECT_EQ(TakeDueIds(sender), (std::vector<uint32_t>{0}));
  // 3 s plus the initial 2 s; a kept 4 s timeout would give 7'000.
  EXPECT_EQ(sender.NextDeadlineMs(), 5'000u);
}

}  // namespace
}  // namespace kivovpn::ovpn
