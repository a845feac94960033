// The end of a serving run: the runtime brought idle, retried until it is, with the stages that
// let a support engineer see a stop that could not be confirmed.
#pragma once

#include <cstdint>
#include <functional>

#include "windows/runner/platform/core/clock.h"
#include "windows/runner/service/dispatch/dispatch_environment.h"
#include "windows/runner/service/host/serving_runtime.h"

namespace kivovpn::host {

inline constexpr uint64_t kShutdownRetryMs = 250;

// Writes "shutdown_pending", then calls `report` (when given) and BringRuntimeIdle until it
// succeeds, writing "shutdown_unconfirmed" after the first failure and sleeping kShutdownRetryMs
// between attempts; then "shutdown_complete".
void ShutdownServiceRuntime(ServingRuntime& runtime, dispatch::NativeDiagnosticsWriter& diagnostics,
                            platform::Sleeper& sleeper, const std::function<void()>& report = {});

}  // namespace kivovpn::host
