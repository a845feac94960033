#include "windows/runner/service/openvpn/thread_setup_timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "windows/runner/platform/core/clock.h"

namespace kivovpn::openvpn {
namespace {

using namespace std::chrono_literals;

TEST(ThreadSetupTimer, RunsTheCallOnceUnderTheControlBoundWhenItWasArmed) {
  network::CommandControl control;
  std::promise<network::CommandControl*> seen;
  const platform::Clock& clock = platform::SystemClock();
  ThreadSetupTimer timer(clock);  // goes first, with any call it still holds
  const uint64_t armed_at = clock.NowMs();
  {
    const network::ScopedCommandControl bound(&control);
    timer.Arm(50, [&] { seen.set_value(network::ActiveCommandControl()); });
  }
  std::future<network::CommandControl*> fired = seen.get_future();
  ASSERT_EQ(fired.wait_for(5s), std::future_status::ready);
  EXPECT_GE(clock.NowMs(), armed_at + 50);
  EXPECT_EQ(fired.get(), &control);
}

TEST(ThreadSetupTimer, ACancelledOrReplacedCallNeverRuns) {
  std::atomic<int> first{0};
  std::atomic<int> second{0};
  ThreadSetupTimer timer(platform::SystemClock());
  timer.Arm(60'000, [&] { ++first; });
  timer.Cancel();  // returns at once, though the call was a minute away
  timer.Arm(60'000, [&] { ++first; });
  timer.Arm(10, [&] { ++second; });
  for (int i = 0; i < 500 && second == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(second, 1);
  EXPECT_EQ(first, 0);
  timer.Cancel();  // after the call ran: nothing left
  timer.Arm(60'000, [&] { ++first; });
  // The destructor drops the pending call without waiting for it.
}

}  // namespace
}  // namespace kivovpn::openvpn
