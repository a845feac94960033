// The tunnel setup's establish and teardown around the lists ConfigureAdapter builds.
#include <memory>

#include "windows/runner/platform/core/clock.h"
#include "windows/runner/service/network/command_control.h"
#include "windows/runner/service/network/deferred_teardown.h"
#include "windows/runner/service/network/network_contract.h"
#include "windows/runner/service/network/setup.h"
#include "windows/runner/service/network/setup_postconditions.h"
#include "windows/runner/service/phase_marks/phase_marks.h"

namespace kivovpn::network {
namespace {

constexpr int kLayer3 = 3;

// The member pointer selects which counter grows. Times add up over repeated calls, and without an
// active control nothing is recorded.
void AddElapsed(std::atomic<uint64_t> CommandControl::*field, const platform::Clock& clock,
                uint64_t started) {
  if (CommandControl* control = ActiveCommandControl()) {
    (control->*field).fetch_add(clock.NowMs() - started);
  }
}

}  // namespace

ActionResult Setup::Establish(platform::NetworkInterfaces& interfaces,
                              const ovpn::TunBuilderCapture& pull, const CommandInterface& adapter,
                              std::ostream& log) {
  // Must come before the index is stored, because Destroy resets it to kNoVpnInterface.
  Destroy(log);
  vpn_interface_index_ = adapter.index;
  if (!CheckPulledNetworkContract(pull)) {
    return ActionFailure{"activation network contract mismatch"};
  }
  ActionList create;
  remove_ = std::make_shared<ActionList>();
  if (pull.layer != kLayer3) return ActionFailure{"layer undefined"};
  // A failure here needs no undoing of steps, as nothing in `create` has run yet.
  if (auto failure = ConfigureAdapter(interfaces, pull, adapter, create, *remove_, log)) {
    return failure;
  }
  // Set before the first step runs, so that a configuration that stops halfway is covered as well.
  remove_->set_enable_destroy(true);
  phase_marks::MarkPhase("network_plan");

  uint64_t started = clock_->NowMs();
  const auto failed_marks = create.Execute(log);
  AddElapsed(&CommandControl::setup_actions_ms, *clock_, started);
  phase_marks::MarkPhase("addresses_routes_dns");
  if (!failed_marks.empty()) {
    // The code is the number of failed steps, so three failures are recorded as 3. It is recorded
    // before Destroy, whose own commands run in cleanup mode.
    RecordNetworkFailure(NetworkCommandKind::kSetupActions,
                         static_cast<uint32_t>(failed_marks.size()));
    Destroy(log);
    return ActionFailure{"Windows network configuration failed"};
  }

  started = clock_->NowMs();
  const PostconditionOutcome outcome = CheckSetupPostconditions(*this, interfaces, pull);
  AddElapsed(&CommandControl::postcondition_ms, *clock_, started);
  phase_marks::MarkPhase("postconditions");
  if (outcome == PostconditionOutcome::kInvalidExpectedAddress) {
    return ActionFailure{std::string(kInvalidExpectedTunnelAddress)};
  }
  if (outcome == PostconditionOutcome::kFailed) {
    Destroy(log);
    return ActionFailure{"Windows network configuration postconditions failed"};
  }
  return std::nullopt;
}

void Setup::Destroy(std::ostream& log) {
  // Declared first so that cleanup mode spans the whole teardown and ends only when the method
  // returns.
  const ScopedCleanupMode cleanup(*clock_);
  if (remove_) {
    RunTeardownList(*remove_, paths_, log);
    // Dropping the list makes a second Destroy skip the removals, which is why Establish can call
    // it unconditionally.
    remove_.reset();
  }
  CancelDelayedRouteStep();
  vpn_interface_index_ = kNoVpnInterface;
}

}  // namespace kivovpn::network
