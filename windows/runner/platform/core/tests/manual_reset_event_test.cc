/*
 * Checks that a manual-reset event stays signalled until reset, and that WaitForAny finds the
 * signalled handle in a list.
 */
#include "windows/runner/platform/core/manual_reset_event.h"

#include <gtest/gtest.h>

#include <thread>

namespace kivovpn::platform {
namespace {

TEST(ManualResetEvent, StaysSetUntilResetAndWakesEveryWaiter) {
  auto event = ManualResetEvent::Create();
  ASSERT_TRUE(event);
  EXPECT_FALSE(event->IsSet());
  EXPECT_FALSE(event->Wait(0));

  std::thread first([&] { EXPECT_TRUE(event->Wait(kInfinite)); });
  std::thread second([&] { EXPECT_TRUE(event->Wait(kInfinite)); });
  // Either thread may begin its wait before or after this call; both must return, because a
  // finished wait does not use up the signal.
  event->Set();
  event->Set();  // a second Set is the same state, not a count
  first.join();
  second.join();
  EXPECT_TRUE(event->IsSet());

  event->Reset();
  EXPECT_FALSE(event->IsSet());
  EXPECT_FALSE(event->Wait(10));
}

TEST(WaitForAny, ReportsTheSignalledHandleAndSkipsMissingOnes) {
  auto a = ManualResetEvent::Create();
  auto b = ManualResetEvent::Create(true);
  const WaitHandle handles[] = {a->Handle(), WaitHandle{}, b->Handle()};
  const WaitResult result = WaitForAny(handles, 1000);
  EXPECT_EQ(result.kind, WaitResult::Kind::kSignaled);
  // The index is the position in the caller's list, so the skipped empty entry still counts.
  EXPECT_EQ(result.index, 2u);

  b->Reset();
  EXPECT_EQ(WaitForAny(handles, 5).kind, WaitResult::Kind::kTimeout);
}

}  // namespace
}  // namespace kivovpn::platform
