#include "windows/runner/ovpn/replay_window.h"

#include <gtest/gtest.h>

#include "windows/runner/platform/core/fakes/clock_fake.h"

namespace kivovpn::ovpn {
namespace {

struct Step {
  uint64_t advance_ms;
  uint32_t time;
  uint32_t id;
  bool accepted;
};
// One history, read top to bottom: each step is checked and, when accepted, recorded.
constexpr Step kSteps[] = {
    {0, 100, 0, false},      // id 0 never
    {0, 100, 1, true},       // first
    {0, 100, 1, false},      // replay
    {0, 100, 5, true},       // jump ahead
    {0, 100, 3, true},       // late, within the window
    {0, 100, 3, false},      // late replay
    {0, 100, 70, true},      // the window moves: 5 is now 65 behind
    {0, 100, 6, false},      // 64 behind: outside
    {0, 100, 7, true},       // 63 behind: inside
    {0, 99, 200, false},     // older time
    {16'000, 100, 8, false}, // passed 16 s ago: past the backtrack
    {0, 100, 71, true},
    {0, 101, 2, true},       // newer time restarts the window at a low id
    {0, 101, 2, false},
    {0, 101, 1, true},       // below the restart point, never seen under this time
    {0, 100, 72, false},     // the old time is gone
};

TEST(ReplayWindow, FollowsTheTimeAndWindowRules) {
  platform::FakeClock clock;
  ReplayWindow window(clock);
  int line = 0;
  for (const Step& s : kSteps) {
    ++line;
    clock.Advance(s.advance_ms);
    const bool accepted = window.Check(s.time, s.id);
    EXPECT_EQ(accepted, s.accepted) << "step " << line;
    if (accepted) window.Accept(s.time, s.id);
  }
}

TEST(ReplayWindow, CheckAloneChangesNothing) {
  platform::FakeClock clock;
  ReplayWindow window(clock);
  EXPECT_TRUE(window.Check(1, 9));
  EXPECT_TRUE(window.Check(1, 9));
  window.Accept(1, 9);
  EXPECT_FALSE(window.Check(1, 9));
}

}  // namespace
}  // namespace kivovpn::ovpn
