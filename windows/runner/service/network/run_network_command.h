// Runs one network command as a supervised child under the calling thread's command control: its
// deadline, cancellation and failure recording; a delete of something already gone succeeds.
#pragma once

#include <cstdint>
#include <string>

#include "windows/runner/platform/core/clock.h"
#include "windows/runner/service/network/command_control.h"
#include "windows/runner/service/network/network_command.h"

namespace kivovpn::network {

inline constexpr uint64_t kNetworkCommandTimeoutMs = 10000;
inline constexpr size_t kNetworkCommandOutputLimit = 262144;

enum class CommandOutcome : uint8_t {
  kSucceeded,        // exit code 0, or a delete whose target is gone
  kExitedWithError,  // "Windows network command failed with exit code <code>"
  kFailedToRun,      // the runner's text: timed out, cancelled, output too long, cannot start...
};

struct CommandResult {
  CommandOutcome outcome = CommandOutcome::kFailedToRun;
  uint32_t exit_code = 0;
  std::string output;   // what the child wrote, also on failure
  std::string message;  // empty on success
};

// The deadline is now + kNetworkCommandTimeoutMs, lowered to the cleanup deadline in cleanup mode
// and otherwise to the bound control's deadline. A failure is recorded with the command's kind
// (RecordCommandFailure): a non-zero exit with its code; a run that did not end with 1460 at the
// deadline, 995 when cancelled, 31 otherwise.
CommandResult RunNetworkCommand(const NetworkCommand& command, FailureRecording recording,
                                const platform::Clock& clock = platform::SystemClock());

}  // namespace kivovpn::network
