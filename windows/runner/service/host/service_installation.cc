/*
 * Installs and uninstalls the service and the boot protection unit that goes with it. Installation
 * runs its checks under a machine lock, sets up the boot unit, then either verifies and starts an
 * existing registration, which it never rewrites, or creates one, starts it and takes it away
 * again on failure. Uninstallation goes the other way: stop, delete, wait until the service is
 * gone, and remove the boot unit last. Both directions rely on StopServiceAndWait before they
 * delete, since a stop request alone does not prove that the service has stopped.
 */
#include "windows/runner/service/host/service_installation.h"

#include <memory>
#include <optional>
#include <vector>

#include "windows/runner/common/broker_pipe/broker_pipe.h"
#include "windows/runner/common/runtime/file_signature.h"
#include "windows/runner/common/runtime/install_directory_check.h"
#include "windows/runner/common/runtime_lock/maintenance_flag.h"
#include "windows/runner/platform/core/ascii_case.h"
#include "windows/runner/platform/core/last_error.h"
#include "windows/runner/platform/core/module_path.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/files/machine_lock.h"
#include "windows/runner/service/host/boot_protection_unit.h"
#include "windows/runner/service/identity/service_switches.h"

namespace kivovpn::host {
namespace {

using platform::kErrorSuccess;
constexpr uint32_t kInstallFailed = platform::kErrorInvalidFunction;

using platform::EqualsIgnoringCase;

// Started, or already running: either way the service now runs.
bool StartService(platform::ServiceHandle& service) {
  const uint32_t error = service.Start();
  return error == kErrorSuccess || error == platform::kErrorServiceAlreadyRunning;
}

// Creation and the five settings after it, in the order the manager records them; 0 or the
// first failing step's code.
uint32_t CreateAndStart(const platform::ServiceManager& manager, const std::string& binary_path,
                        std::unique_ptr<platform::ServiceHandle>& service) {
  const platform::ServiceConfig full = MakeServiceConfig(binary_path);
  // Creation gets the type, start mode, path, account, names and dependencies; the five settings
  // blanked here follow one by one as changes.
  platform::ServiceConfig initial = full;
  initial.service_sid_type = platform::kServiceSidTypeNone;
  initial.delayed_auto_start = false;
  initial.description.clear();
  initial.failure_actions = {};
  initial.failure_actions_on_non_crash_failures = false;
  // Wider than this function needs: the caller uses the same handle to query, stop and delete the
  // service when a step fails.
  constexpr uint32_t kAccess = platform::kServiceQueryConfig | platform::kServiceChangeConfig |
                               platform::kServiceQueryStatus | platform::kServiceStart |
                               platform::kServiceStop | platform::kServiceDelete;
  const uint32_t created = manager.CreateService(kServiceName, initial, kAccess, service);
  if (created != kErrorSuccess) return created;

  std::vector<platform::ServiceConfigChange> steps(5);
  steps[0].service_sid_type = full.service_sid_type;
  steps[1].delayed_auto_start = full.delayed_auto_start;
  steps[2].description = full.description;
  steps[3].failure_actions = full.failure_actions;
  steps[4].failure_actions_on_non_crash_failures = full.failure_actions_on_non_crash_failures;
  for (const platform::ServiceConfigChange& step : steps) {
    // The registration already exists at this point, so an early return leaves it for
    // RegisterAndStart to undo.
    if (const uint32_t error = service->ChangeConfig(step); error != kErrorSuccess) return error;
  }
  const uint32_t started = service->Start();
  return started == platform::kErrorServiceAlreadyRunning ? kErrorSuccess : started;
}

uint32_t RegisterAndStart(const platform::SystemPaths& paths, const std::string& binary_path) {
  // Declared before `service`, so it is destroyed after it: StopServiceAndWait reaches the manager
  // through the handle.
  std::unique_ptr<platform::ServiceManager> manager;
  if (platform::ServiceManager::Open(paths, platform::kScManagerAllAccess, manager) !=
      kErrorSuccess) {
    return kInstallFailed;
  }
  std::unique_ptr<platform::ServiceHandle> service;
  // Query and start are all that VerifyServiceConfig uses; no right to change an existing
  // registration is requested.
  const uint32_t opened = manager->OpenService(
      kServiceName, platform::kServiceQueryConfig | platform::kServiceStart, service);
  if (opened == kErrorSuccess) {
    if (VerifyServiceConfig(*service, binary_path)) return kErrorSuccess;
    // The last error tells a registration that differs from ours (kErrorBadConfiguration) from one
    // that could not be read or started, and must be read before another call can replace it.
    return platform::GetLastError() == platform::kErrorBadConfiguration
               ? platform::kErrorBadConfiguration
               : kInstallFailed;
  }
  // Only a service known to be absent is created; a failure to open it for another reason, such as
  // denied access, ends here.
  if (opened != platform::kErrorServiceDoesNotExist) return kInstallFailed;

  if (CreateAndStart(*manager, binary_path, service) == kErrorSuccess) return kErrorSuccess;
  // A half-made registration is taken away again, once it is known to be stopped.
  if (service && StopServiceAndWait(*service)) service->Delete();
  return kInstallFailed;
}

}  // namespace

// Builds the full configuration for a new registration. VerifyServiceConfig compares only the
// service type, path and account, so changing another value here does not reach services that are
// already installed.
platform::ServiceConfig MakeServiceConfig(const std::string& binary_path) {
  platform::ServiceConfig config;
  config.service_type = platform::kServiceWin32OwnProcess;
  config.start_type = platform::kServiceAutoStart;
  config.error_control = platform::kServiceErrorNormal;
  config.binary_path = binary_path;
  config.account = std::string(platform::kLocalSystemAccount);
  config.display_name = std::string(kServiceDisplayName);
  config.description = std::string(kServiceDescription);
  config.dependencies = {"Nsi", "TcpIp"};
  config.delayed_auto_start = true;
  config.service_sid_type = platform::kServiceSidTypeUnrestricted;
  // Delays are in milliseconds: the first failure restarts the service after 1 s, the second after
  // 5 s, the third and later ones after 30 s, until the reset period passes without a failure.
  config.failure_actions = {kServiceFailureResetPeriodS,
                            {{platform::kScActionRestart, 1'000},
                             {platform::kScActionRestart, 5'000},
                             {platform::kScActionRestart, 30'000}}};
  // Extends the restarts to a service that reports itself stopped with an error code, not only to
  // a process that dies.
  config.failure_actions_on_non_crash_failures = true;
  return config;
}

// Returns kErrorBusy during maintenance or when the lock cannot be taken, kErrorAccessDenied for
// an untrusted lock, kErrorBadConfiguration when an existing registration differs, and otherwise
// the lock's opening error or kInstallFailed. `space` and `mutex` live until the return, so the
// lock spans the registration too.
uint32_t InstallService(const platform::SystemPaths& paths) {
  if (runtime_lock::IsMaintenanceInProgress(paths)) return platform::kErrorBusy;
  if (!platform::IsProcessElevated() || !runtime::VerifyOwnSignature(paths)) return kInstallFailed;

  // The lock file is made root-only; one that is not could have been planted to block us.
  std::unique_ptr<platform::MachineLockNamespace> space;
  uint32_t error = platform::MachineLockNamespace::Open(paths, platform::kGlobalLockNamespace,
                                                        /*create=*/true, space);
  if (error != kErrorSuccess) return error;
  platform::MachineLock mutex;
  error = platform::MachineLock::Open(*space, kPortableHandoffMutexName, /*create=*/true, mutex);
  if (error != kErrorSuccess) return error;
  if (mutex.CheckTrusted() != kErrorSuccess) return platform::kErrorAccessDenied;
  if (mutex.TryAcquire() != kErrorSuccess) return platform::kErrorBusy;

  // What was checked stays held until the registration is done.
  runtime::InstallDirectoryCheck held;
  // The running program's own path is the one checked and then registered, so the service starts
  // from the directory that passed.
  const std::optional<std::filesystem::path> own_path = platform::TryGetModulePath();
  if (!own_path || !runtime::CheckInstallDirectory(held, *own_path, /*require_service=*/true,
                                                   /*require_client=*/true)) {
    return kInstallFailed;
  }
  // The limit applies to the bare path; the quotes, the space and the switch added below are not
  // counted.
  if (own_path->string().size() > kMaxServiceBinaryPath) return kInstallFailed;
  // The boot-time filters are of use only once something runs them at the machine's start.
  if (InstallBootProtectionUnit(paths, *own_path) != kErrorSuccess) return kInstallFailed;
  // Quoted so that a path with spaces stays one argument. VerifyServiceConfig compares this string
  // exactly, so a change to its format makes existing registrations fail with
  // kErrorBadConfiguration.
  const std::string binary_path =
      "\"" + own_path->string() + "\" " + std::string(service::kServiceSwitch);
  return RegisterAndStart(paths, binary_path);
}

// True means that the registration matches and the service runs, as a match is followed by a
// start. Only a mismatch sets kErrorBadConfiguration here.
bool VerifyServiceConfig(platform::ServiceHandle& service, const std::string& expected_binary_path) {
  platform::ServiceConfig config;
  if (service.QueryConfig(config) != kErrorSuccess) return false;
  // Paths are compared exactly: on this system names differing in case are different files.
  if (config.service_type != platform::kServiceWin32OwnProcess ||
      config.binary_path != expected_binary_path ||
      !EqualsIgnoringCase(config.account, platform::kLocalSystemAccount)) {
    platform::SetLastError(platform::kErrorBadConfiguration);
    return false;
  }
  return StartService(service);
}

// Can be repeated: with the service already gone it still clears the endpoint record and the boot
// unit, and succeeds if the unit's removal does.
uint32_t UninstallService(const platform::SystemPaths& paths) {
  if (!platform::IsProcessElevated()) return kInstallFailed;
  std::unique_ptr<platform::ServiceManager> manager;
  if (platform::ServiceManager::Open(paths, platform::kScManagerConnect, manager) !=
      kErrorSuccess) {
    return kInstallFailed;
  }
  std::unique_ptr<platform::ServiceHandle> service;
  const uint32_t opened = manager->OpenService(
      kServiceName, platform::kServiceDelete | platform::kServiceStop | platform::kServiceQueryStatus,
      service);
  if (opened == platform::kErrorServiceDoesNotExist) {
    // A service that was killed could not withdraw its endpoint record and its pipe.
    broker_pipe::RemoveAbandonedBrokerEndpoint(paths);
    return RemoveBootProtectionUnit(paths) == kErrorSuccess ? kErrorSuccess : kInstallFailed;
  }
  // Without a confirmed stop nothing is removed, so the registration and the boot unit stay
  // together for another attempt.
  if (opened != kErrorSuccess || !StopServiceAndWait(*service)) return kInstallFailed;
  const uint32_t deleted = service->Delete();
  // Stopped is not ended: the service's process and then its supervisor still write in the
  // machine's state for a moment. Whoever runs the uninstallation goes on to remove what it
  // installed, and must find nothing of the service at work.
  const bool removed =
      (deleted == kErrorSuccess || deleted == platform::kErrorServiceMarkedForDelete) &&
      platform::WaitForServiceRemoval(*manager, kServiceName, kServiceRemovalTimeoutMs) ==
          kErrorSuccess;
  broker_pipe::RemoveAbandonedBrokerEndpoint(paths);
  // The boot unit is kept until the service is known to be gone.
  if (!removed) return kInstallFailed;
  return RemoveBootProtectionUnit(paths) == kErrorSuccess ? kErrorSuccess : kInstallFailed;
}

// True only once the service has been seen stopped; a failed query or a timeout gives false. The
// handle needs the query-status and stop rights.
bool StopServiceAndWait(platform::ServiceHandle& service) {
  platform::ServiceStatus status;
  if (service.QueryStatus(status) != kErrorSuccess) return false;
  if (status.current_state == platform::kServiceStopped) return true;
  // The result is not used, because the polling below decides: a service that ends by itself just
  // before the control still counts as stopped.
  service.Control(platform::kServiceControlStop);
  const platform::Clock& clock = service.Manager().GetClock();
  const uint64_t sent = clock.NowMs();
  for (;;) {
    if (service.QueryStatus(status) != kErrorSuccess) return false;
    if (status.current_state == platform::kServiceStopped) return true;
    // Checked after the status, so a stop seen in the last poll still counts. With `sent` at
    // 10,000, the wait ends at the first reading of 10,000 + kServiceStopTimeoutMs or later.
    if (clock.NowMs() - sent >= kServiceStopTimeoutMs) return false;
    service.Manager().GetSleeper().SleepMs(kServiceStopPollMs);
  }
}

}  // namespace kivovpn::host
