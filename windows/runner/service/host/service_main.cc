/*
 * Carries one service run from start to STOPPED. The control handler is registered first because
 * its handle is what the later status reports go through; then the events are made and reset, and
 * the installation check, the runtime lock and the maintenance probe decide in turn whether
 * RunServicePipe is reached. The outcome is gathered in `code` and reported with STOPPED. The
 * state in `host.control` is shared with the handler, which captures it by reference.
 */
#include "windows/runner/service/host/service_main.h"

#include <optional>

#include "windows/runner/common/runtime/install_directory_check.h"
#include "windows/runner/common/runtime_lock/maintenance_flag.h"
#include "windows/runner/common/runtime_lock/runtime_lock.h"
#include "windows/runner/platform/core/last_error.h"
#include "windows/runner/platform/core/module_path.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/service/host/service_installation.h"
#include "windows/runner/common/runtime/file_signature.h"
#include "windows/runner/service/identity/process_mode.h"

namespace kivovpn::host {
namespace {

// Made once per process and kept: the control handler may still use them after the run.
uint32_t CreateServiceEvents(ServiceControlState& state) {
  if (state.events_ready.load()) return platform::kErrorSuccess;
  const auto failure = [] {
    // Falls back to a fixed error when no last error was set, so a failed creation is never
    // returned as success.
    const uint32_t error = platform::GetLastError();
    return error != platform::kErrorSuccess ? error : platform::kErrorInvalidHandle;
  };
  // An earlier attempt may have made this event and then failed on the second, leaving
  // events_ready false; the existing one is kept.
  if (!state.stop_event) state.stop_event = platform::ManualResetEvent::Create();
  if (!state.stop_event) return failure();
  state.handoff_request_event = platform::ManualResetEvent::Create();
  if (!state.handoff_request_event) return failure();
  state.events_ready.store(true);
  return platform::kErrorSuccess;
}

// Own path, own signature and install location; the directory check's handles go right after.
bool CheckOwnInstallation(const platform::SystemPaths& paths) {
  const std::optional<std::filesystem::path> own_path = platform::TryGetModulePath();
  if (!own_path || !runtime::VerifyOwnSignature(paths)) return false;
  runtime::InstallDirectoryCheck check;
  return runtime::CheckInstallDirectory(check, *own_path, /*require_service=*/true,
                                        /*require_client=*/true);
}

}  // namespace

void ServiceMain(const ServiceHost& host) {
  ServiceControlState& state = host.control;
  const platform::Clock& clock = host.clock;
  const platform::ServiceStatusHandle handle = platform::RegisterServiceControlHandler(
      kServiceName, [&state, &clock](uint32_t control, uint32_t event_type) {
        return ServiceControlHandler(state, clock, control, event_type);
      });
  if (handle == nullptr) return;
  state.status_handle.store(handle);

  service::SetProcessMode(service::ProcessMode::kService);
  ReportServiceStatus(state, platform::kServiceStartPending, platform::kErrorSuccess,
                      kServiceStartWaitHintMs);

  if (const uint32_t error = CreateServiceEvents(state); error != platform::kErrorSuccess) {
    ReportServiceStatus(state, platform::kServiceStopped, error, 0);
    return;
  }
  // The events outlive a run and stay signalled until reset, so a signal left by an earlier run
  // would otherwise carry over into this one.
  state.stop_event->Reset();
  state.handoff_request_event->Reset();
  state.handoff_deadline.store(0);
  state.pipe_serving.store(false);

  // Stands when the installation check fails, in which case the lock is not even tried, or when
  // the lock cannot be had.
  uint32_t code = platform::kErrorAccessDenied;
  runtime_lock::RuntimeLock lock(host.paths);
  if (CheckOwnInstallation(host.paths) && runtime_lock::AcquireRuntimeLock(lock)) {
    // Asked with the lock already held; during maintenance the run ends here without serving.
    code = runtime_lock::IsMaintenanceInProgress(host.paths) ? platform::kErrorInstallAlreadyRunning
                                                             : RunServicePipe(host);
  }
  // The lock is given up only once the manager knows the service stopped.
  ReportServiceStatus(state, platform::kServiceStopped, code, 0);
  runtime_lock::ReleaseRuntimeLock(lock);
}

}  // namespace kivovpn::host
