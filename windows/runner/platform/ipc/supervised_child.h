// Runs one program as a supervised child: started by absolute path with an argument vector (no
// shell), its output and errors through a private pipe, a deadline, cancellation from another
// thread and an output limit; the child and whatever it started never outlive the call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "windows/runner/platform/core/clock.h"

namespace kivovpn::platform {

struct ChildResult {
  uint32_t exit_code = 0;       // 128 + the signal for a child ended by a signal
  std::vector<uint8_t> output;  // standard output and error, as the child wrote them
};

// Why a run did not end with the child's exit code.
enum class ChildFailure : uint8_t {
  kNone,
  kInvalidArguments,
  kCancelledBeforeStart,
  kCannotCreatePipe,
  kCannotSupervise,
  kCannotStart,
  kCannotReadOutput,
  kOutputLimitExceeded,
  kCannotWait,
  kCannotReadExitCode,
  kCancelledOrTimedOut,  // the child was killed at the deadline or on cancellation
};

// The text the failure is reported with ("child output limit exceeded", ...).
std::string_view ChildFailureText(ChildFailure failure);

// Polled while the child runs (every 10 ms at most); true ends the child.
using ChildCancellation = std::function<bool()>;

// `program` must be absolute and, like every argument, free of NUL characters; argv[0] is the
// program path. The child inherits only its standard streams (input from /dev/null), the parent's
// environment and current folder. It runs in a process group of its own, killed as a whole at the
// deadline (absolute, of `clock`), on cancellation, when the output would grow beyond
// `output_limit` bytes, and after the child itself ended. `result` holds what was read.
ChildFailure RunSupervisedChild(const std::string& program,
                                const std::vector<std::string>& arguments, uint64_t deadline,
                                const ChildCancellation& cancelled, size_t output_limit,
                                ChildResult& result, const Clock& clock = SystemClock());

}  // namespace kivovpn::platform
