/*
 * Drives EvaluateServiceHandoff through a table of states, one row per outcome. Fakes for the
 * runtime, the reporter and the lease validator count or record their calls, so a row checks how
 * far the decision got as well as its answer. Clock, event and atomics are built afresh for each
 * row, since the decision changes the event and the atomics.
 */
#include "windows/runner/service/handoff/evaluate_service_handoff.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "windows/runner/platform/core/fakes/clock_fake.h"

namespace kivovpn::handoff {
namespace {

class FakeRuntime final : public HandoffRuntime {
 public:
  bool IsOwned() override { return owned; }
  HandoffIdleState GetIdleState() override {
    ++idle_queries;
    return idle;
  }
  bool owned = false;
  HandoffIdleState idle{.idle = true, .known = true};
  // Counts the queries, so a test can tell that an owned runtime was not asked for its idle state.
  int idle_queries = 0;
};

class FakeReporter final : public HandoffStatusReporter {
 public:
  void ReportStopPending(uint32_t wait_hint_ms) override { hints.push_back(wait_hint_ms); }
  // Keeps every hint in order: comparing the whole vector catches a second report as well as a
  // wrong value.
  std::vector<uint32_t> hints;
};

struct Case {
  const char* name;
  bool pending;     // a control 129 set the deadline
  uint64_t age_ms;  // time since the control
  bool owned;
  HandoffIdleState idle;
  bool lease_accepted;
  bool granted;
  // Can be true in a refused row: the runtime is queried before the deadline is compared, so a
  // request aged 8000 ms still asks for the idle state but never reaches the lease.
  bool idle_asked;
  bool lease_checked;
};

TEST(EvaluateServiceHandoff, GrantsOrRefusesInTheOrderOfItsChecks) {
  constexpr HandoffIdleState kIdle{.idle = true, .known = true};
  const Case cases[] = {
      {"granted", true, 0, false, kIdle, true, true, true, true},
      {"granted just before the deadline", true, 7999, false, kIdle, true, true, true, true},
      {"nothing pending", false, 0, false, kIdle, true, false, false, false},
      {"8000 ms after the control", true, 8000, false, kIdle, true, false, true, false},
      {"runtime owned", true, 0, true, kIdle, true, false, false, false},
      {"idle state unknown",
       true,
       0,
       false,
       {.idle = true, .known = false},
       true,
       false,
       true,
       false},
      {"tunnel or protection up",
       true,
       0,
       false,
       {.idle = false, .known = true},
       true,
       false,
       true,
       false},
      {"lease refused", true, 0, false, kIdle, false, false, true, true},
  };
  for (const Case& c : cases) {
    platform::FakeClock clock;
    // Starts set, as after a control, so the later IsSet check proves the reset, even in the row
    // with nothing pending.
    auto event = platform::ManualResetEvent::Create(/*initially_set=*/true);
    ASSERT_TRUE(event);
    // The deadline is fixed before the clock moves. With a start of T it is T + 8000: at age 7999
    // now is still below it, at 8000 now equals it and the request has expired.
    std::atomic<uint64_t> deadline{c.pending ? clock.NowMs() + kHandoffRequestLifetimeMs : 0};
    std::atomic<bool> pipe_serving{true};
    clock.Advance(c.age_ms);
    FakeRuntime runtime;
    runtime.owned = c.owned;
    runtime.idle = c.idle;
    FakeReporter reporter;
    int lease_checks = 0;
    const HandoffLeaseValidator validator = [&](uint32_t* code) {
      ++lease_checks;
      *code = c.lease_accepted ? 0 : 170;
      return c.lease_accepted;
    };

    const HandoffSignals signals{*event, deadline, pipe_serving};
    EXPECT_EQ(EvaluateServiceHandoff(signals, runtime, reporter, clock, validator), c.granted)
        << c.name;
    EXPECT_FALSE(event->IsSet()) << c.name;
    EXPECT_EQ(deadline.load(), 0u) << c.name;  // taken once, whatever the outcome
    EXPECT_EQ(runtime.idle_queries, c.idle_asked ? 1 : 0) << c.name;
    EXPECT_EQ(lease_checks, c.lease_checked ? 1 : 0) << c.name;
    EXPECT_EQ(pipe_serving.load(), !c.granted) << c.name;
    EXPECT_EQ(reporter.hints, c.granted ? std::vector<uint32_t>{30000} : std::vector<uint32_t>{})
        << c.name;
  }
}

}  // namespace
}  // namespace kivovpn::handoff
