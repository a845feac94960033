// The control handler on the service's shared state: what each control answers and which of the
// stop event, the hand-off event and the hand-off deadline it touches.
#include "windows/runner/service/host/service_control.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "windows/runner/platform/core/fakes/clock_fake.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/services/service_status.h"
#include "windows/runner/service/handoff/evaluate_service_handoff.h"

namespace kivovpn::host {
namespace {

constexpr uint64_t kNowMs = 5'000'000;

// A state as the service's main leaves it once its events exist; no status handle, so reports go
// nowhere.
class ServiceControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state_.stop_event = platform::ManualResetEvent::Create();
    state_.handoff_request_event = platform::ManualResetEvent::Create();
    ASSERT_TRUE(state_.stop_event && state_.handoff_request_event);
    state_.events_ready.store(true);
  }

  uint32_t Control(uint32_t control) { return ServiceControlHandler(state_, clock_, control, 0); }

  ServiceControlState state_;
  platform::FakeClock clock_{kNowMs};
};

TEST_F(ServiceControlTest, HandoffBeforeThePipeIsUpCannotBeAccepted) {
  EXPECT_EQ(Control(kServiceControlHandoff), platform::kErrorServiceCannotAcceptCtrl);
  EXPECT_FALSE(state_.handoff_request_event->IsSet());
  EXPECT_EQ(state_.handoff_deadline.load(), 0u);
}

TEST(ServiceControl, HandoffBeforeTheEventsExistCannotBeAccepted) {
  ServiceControlState state;
  state.pipe_serving.store(true);
  const platform::FakeClock clock;
  EXPECT_EQ(ServiceControlHandler(state, clock, kServiceControlHandoff, 0),
            platform::kErrorServiceCannotAcceptCtrl);
  EXPECT_EQ(state.handoff_deadline.load(), 0u);
  // Without events a stop has nothing to set, and is still answered.
  EXPECT_EQ(ServiceControlHandler(state, clock, platform::kServiceControlStop, 0),
            platform::kErrorSuccess);
}

TEST_F(ServiceControlTest, HandoffWhileServingSetsTheEventAndTheDeadline) {
  state_.pipe_serving.store(true);
  EXPECT_EQ(Control(kServiceControlHandoff), platform::kErrorSuccess);
  EXPECT_TRUE(state_.handoff_request_event->IsSet());
  EXPECT_EQ(state_.handoff_deadline.load(), kNowMs + handoff::kHandoffRequestLifetimeMs);
  EXPECT_TRUE(state_.pipe_serving.load());
  EXPECT_FALSE(state_.stop_event->IsSet());
}

TEST_F(ServiceControlTest, ASecondHandoffWhileOneIsPendingIsBusy) {
  state_.pipe_serving.store(true);
  ASSERT_EQ(Control(kServiceControlHandoff), platform::kErrorSuccess);
  state_.handoff_request_event->Reset();
  clock_.Advance(1000);
  EXPECT_EQ(Control(kServiceControlHandoff), platform::kErrorBusy);
  // The pending request keeps its deadline, and the refused one signals nothing.
  EXPECT_EQ(state_.handoff_deadline.load(), kNowMs + handoff::kHandoffRequestLifetimeMs);
  EXPECT_FALSE(state_.handoff_request_event->IsSet());

  // Once the decision has taken the request, a new one is recorded afresh.
  state_.handoff_deadline.store(0);
  EXPECT_EQ(Control(kServiceControlHandoff), platform::kErrorSuccess);
  EXPECT_EQ(state_.handoff_deadline.load(), kNowMs + 1000 + handoff::kHandoffRequestLifetimeMs);
}

TEST_F(ServiceControlTest, StopAndShutdownSetTheStopEvent) {
  for (const uint32_t control :
       {platform::kServiceControlStop, platform::kServiceControlShutdown}) {
    state_.stop_event->Reset();
    state_.pipe_serving.store(true);
    EXPECT_EQ(Control(control), platform::kErrorSuccess) << control;
    EXPECT_TRUE(state_.stop_event->IsSet()) << control;
    EXPECT_FALSE(state_.pipe_serving.load()) << control;
    EXPECT_FALSE(state_.handoff_request_event->IsSet()) << control;
  }
  // Stopping, the service no longer takes a hand-off request.
  EXPECT_EQ(Control(kServiceControlHandoff), platform::kErrorServiceCannotAcceptCtrl);
}

TEST_F(ServiceControlTest, OtherControlsAreAnsweredWithoutAction) {
  state_.pipe_serving.store(true);
  constexpr uint32_t kOthers[] = {platform::kServiceControlPause,
                                  platform::kServiceControlContinue,
                                  platform::kServiceControlInterrogate,
                                  platform::kServiceControlFirstUser,
                                  130,
                                  platform::kServiceControlLastUser};
  for (const uint32_t control : kOthers) {
    EXPECT_EQ(Control(control), platform::kErrorSuccess) << control;
  }
  EXPECT_FALSE(state_.stop_event->IsSet());
  EXPECT_FALSE(state_.handoff_request_event->IsSet());
  EXPECT_EQ(state_.handoff_deadline.load(), 0u);
  EXPECT_TRUE(state_.pipe_serving.load());
}

}  // namespace
}  // namespace kivovpn::host
