/*
 * Blocks until the runtime is idle, without a limit on attempts; `report` runs before each one, so
 * the caller can keep its status fresh.
 */
#include "windows/runner/service/host/shutdown_service_runtime.h"

namespace kivovpn::host {

void ShutdownServiceRuntime(ServingRuntime& runtime, dispatch::NativeDiagnosticsWriter& diagnostics,
                            platform::Sleeper& sleeper, const std::function<void()>& report) {
  diagnostics.WriteBrokerStage("shutdown_pending");
  bool first_failure = true;
  for (;;) {
    if (report) report();
    if (runtime.BringRuntimeIdle()) break;
    // Three failed attempts write this stage once, not three times.
    if (first_failure) {
      diagnostics.WriteBrokerStage("shutdown_unconfirmed");
      first_failure = false;
    }
    sleeper.SleepMs(kShutdownRetryMs);
  }
  diagnostics.WriteBrokerStage("shutdown_complete");
}

}  // namespace kivovpn::host
