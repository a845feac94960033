// The hand-off end to end between the launcher's double and the service's decision: a simulated
// service with the control handler's side of control 129 and one turn of its pipe loop.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "windows/runner/common/handoff/tests/lease_test_support.h"
#include "windows/runner/common/handoff/validate_handoff_lease.h"
#include "windows/runner/platform/core/fakes/clock_fake.h"
#include "windows/runner/platform/core/testing/temp_root.h"
#include "windows/runner/service/handoff/evaluate_service_handoff.h"
#include "windows/runner/service/handoff/tests/service_handoff_double.h"

namespace kivovpn::handoff {
namespace {

using kivovpn_handoff::testing::LeaseForThisService;
using kivovpn_handoff::testing::TestServiceSelf;

// Plays the service on the caller's thread: it is its own runtime and reporter, and HandleControl
// evaluates the request before returning. The launcher's first status query therefore already sees
// the outcome.
class SimulatedService final : public HandoffRuntime, public HandoffStatusReporter {
 public:
  SimulatedService(const platform::SystemPaths& paths, platform::FakeClock& clock,
                   platform::FakeSleeper& sleeper)
      : paths_(paths), clock_(clock), sleeper_(sleeper) {}

  // The control handler's side of control 129, then the pipe loop's evaluation.
  uint32_t HandleControl(uint32_t control) {
    // A grant clears pipe_serving_, so a further control is turned away here.
    if (control != testing::kHandoffControl || !pipe_serving_.load()) {
      return platform::kErrorServiceCannotAcceptCtrl;
    }
    uint64_t expected = 0;
    // Only a deadline of 0 is replaced, so a request still pending keeps its original deadline and
    // the newcomer gets busy. The evaluation below sets it back to 0 whether it grants or refuses.
    if (!deadline_.compare_exchange_strong(expected, clock_.NowMs() + kHandoffRequestLifetimeMs)) {
      return platform::kErrorBusy;
    }
    event_->Set();
    const HandoffSignals signals{*event_, deadline_, pipe_serving_};
    const bool granted = EvaluateServiceHandoff(signals, *this, *this, clock_, [&](uint32_t* code) {
      return kivovpn_handoff::ValidateHandoffLease(paths_, clock_, sleeper_, self_, code);
    });
    // Granted: the pipe loop ends and the service stops with exit codes 0 and 0.
    if (granted) status_ = {.stopped = true, .process_id = 0, .win32_exit_code = stop_code};
    return platform::kErrorSuccess;
  }

  bool IsOwned() override { return owned; }
  HandoffIdleState GetIdleState() override { return {.idle = idle, .known = true}; }
  void ReportStopPending(uint32_t) override {}

  // Starts as not stopped with a live process id. A refusal leaves it so, and the launcher polls
  // until its 12000 ms wait runs out and answers busy.
  testing::ServiceStatusView status_{.process_id = platform::CurrentProcessId()};
  bool owned = false;
  bool idle = true;
  uint32_t stop_code = 0;

 private:
  const platform::SystemPaths& paths_;
  platform::FakeClock& clock_;
  platform::FakeSleeper& sleeper_;
  TestServiceSelf self_;
  std::unique_ptr<platform::ManualResetEvent> event_ = platform::ManualResetEvent::Create();
  std::atomic<uint64_t> deadline_{0};
  std::atomic<bool> pipe_serving_{true};
};

// The defaults describe a hand-off that succeeds, so a row states just what departs from it. Rows
// are positional: a field inserted in the middle shifts the meaning of the values after it.
struct Case {
  const char* name;
  uint32_t begin_code;
  bool busy = false;          // a tunnel is up
  bool lease_exists = false;  // an earlier hand-off left its lease
  bool client_exits = false;
  bool stops_unreleased = false;  // the service stopped for another reason
  uint32_t stop_code = 0;
};

TEST(ServiceHandoff, LauncherAndServiceAgreeOnEveryOutcome) {
  const Case cases[] = {
      {"granted", platform::kErrorSuccess},
      {"runtime busy", platform::kErrorBusy, true},
      {"lease already there", platform::kErrorAlreadyExists, false, true},
      {"client exited", platform::kErrorCancelled, false, false, true},
      {"stopped without releasing", platform::kErrorNotSupported, true, false, false, true},
      {"stopped with an error", platform::kErrorServiceSpecificError, false, false, false, false,
       platform::kErrorAccessDenied},
  };
  for (const Case& c : cases) {
    // A new root per case keeps the lease of one case out of the next, where it could make the
    // creation fail.
    platform::TempRoot root;
    platform::FakeClock clock;
    platform::FakeSleeper sleeper(clock);
    kivovpn_handoff::testing::MakeProgramFiles(root);
    auto launcher = kivovpn_handoff::testing::StartIdleChild();
    auto client = kivovpn_handoff::testing::StartIdleChild();
    ASSERT_TRUE(launcher && client);
    const kivovpn_handoff::PortableServiceLease request =
        LeaseForThisService(launcher->Pid(), client->Pid());
    // Occupies the lease's place first, so Begin fails at creation and returns before it sends the
    // control.
    if (c.lease_exists) {
      ASSERT_TRUE(kivovpn_handoff::CreatePortableServiceLease(root.paths(), clock, sleeper, request,
                                                              nullptr));
    }
    SimulatedService service(root.paths(), clock, sleeper);
    service.idle = !c.busy;
    service.stop_code = c.stop_code;
    // Needs busy in the same row. An idle runtime would let the evaluation accept and release the
    // lease, and Begin would succeed; refused, the lease stays requested, and Begin finds a
    // stopped service without a released lease.
    if (c.stops_unreleased) service.status_ = {.stopped = true, .process_id = 0};

    // client_running answers from the table while the real child keeps running. In the "client
    // exited" row the service still grants and stops, yet Begin returns cancelled because it asks
    // about the client before it looks at the status.
    const testing::LauncherPeers peers{
        .send_control = [&](uint32_t control) { return service.HandleControl(control); },
        .query_status = [&] { return service.status_; },
        .client_running = [&] { return !c.client_exits; },
    };
    EXPECT_EQ(testing::ServiceHandoff::Begin(root.paths(), clock, sleeper, request, peers),
              c.begin_code)
        << c.name;

    // Reads the lease back from disk through a journal of its own, independent of what Begin
    // concluded.
    if (c.begin_code == platform::kErrorSuccess) {
      kivovpn_handoff::LeaseJournal journal(root.paths(), clock, sleeper);
      kivovpn_handoff::PortableServiceLease after;
      ASSERT_TRUE(journal.Open(false, nullptr) && journal.Read(after, nullptr));
      EXPECT_EQ(after.state, kivovpn_handoff::LeaseState::kReleased);
      // The release may change the state but must leave the recorded process identities as
      // requested.
      EXPECT_EQ(after.processes, request.processes);
      EXPECT_EQ(service.status_.win32_exit_code, 0u);
    }
  }
}

}  // namespace
}  // namespace kivovpn::handoff
