/*
 * Runs the held command as one action and turns its outcome into the action's result.
 */
#include "windows/runner/service/network/network_command_action.h"

#include "windows/runner/service/network/run_network_command.h"

namespace kivovpn::network {

ActionResult NetworkCommandAction::Execute(std::ostream& log) {
  // Written before the run, so a failed command still leaves its line.
  log << command_.ToString() << "\n";
  const CommandResult result = RunNetworkCommand(command_, FailureRecording::kOn);
  if (result.outcome != CommandOutcome::kSucceeded) return ActionFailure{result.message};
  log << result.output;
  return std::nullopt;
}

}  // namespace kivovpn::network
