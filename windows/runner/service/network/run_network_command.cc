/*
 * Runs a network command as a child process and sorts the ending into success, error exit or
 * failure to run. The deadline is fixed before the child starts, and cancellation is polled
 * through the function handed to the runner. Callers should go by the outcome, not the exit code,
 * which stays 0 when the run failed.
 */
#include "windows/runner/service/network/run_network_command.h"

#include <algorithm>

#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/ipc/supervised_child.h"
#include "windows/runner/service/network/delete_target.h"

namespace kivovpn::network {
namespace {

// A deadline of 0 means none is set. In cleanup the session's deadline is not consulted, even an
// earlier one. With the clock at 5000 the limit is 15000, or 9000 if the cleanup deadline is 9000.
uint64_t CommandDeadline(const platform::Clock& clock) {
  uint64_t deadline = clock.NowMs() + kNetworkCommandTimeoutMs;
  if (const uint64_t cleanup = CleanupDeadline(); cleanup != 0) {
    deadline = std::min(deadline, cleanup);
  } else if (const CommandControl* control = ActiveCommandControl(); control != nullptr) {
    if (const uint64_t session = control->deadline.load(); session != 0) {
      deadline = std::min(deadline, session);
    }
  }
  return deadline;
}

}  // namespace

CommandResult RunNetworkCommand(const NetworkCommand& command, FailureRecording recording,
                                const platform::Clock& clock) {
  const NetworkCommandKind kind = ClassifyNetworkCommand(command);
  const uint64_t deadline = CommandDeadline(clock);
  platform::ChildResult child;
  const platform::ChildFailure failure = platform::RunSupervisedChild(
      command.ProgramPath(), command.arguments(), deadline, IsNetworkCommandCancelled,
      kNetworkCommandOutputLimit, child, clock);
  CommandResult result;
  result.output.assign(child.output.begin(), child.output.end());
  if (failure != platform::ChildFailure::kNone) {
    // The deadline is tested first, so a run both late and cancelled is recorded as a timeout.
    const uint32_t code = clock.NowMs() >= deadline     ? platform::kErrorTimeout
                          : IsNetworkCommandCancelled() ? platform::kErrorOperationAborted
                                                        : platform::kErrorGenFailure;
    RecordCommandFailure(kind, code, recording);
    result.outcome = CommandOutcome::kFailedToRun;
    result.message = platform::ChildFailureText(failure);
    return result;
  }
  result.exit_code = child.exit_code;
  // The target is looked up just after a non-zero exit. If it is absent the outcome is success,
  // yet exit_code keeps the child's value.
  if (child.exit_code != 0 && !IsDeleteTargetAbsent(command)) {
    RecordCommandFailure(kind, child.exit_code, recording);
    result.outcome = CommandOutcome::kExitedWithError;
    result.message =
        "Windows network command failed with exit code " + std::to_string(child.exit_code);
    return result;
  }
  result.outcome = CommandOutcome::kSucceeded;
  return result;
}

}  // namespace kivovpn::network
