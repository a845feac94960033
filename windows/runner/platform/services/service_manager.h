// The service manager: a table of services in the machine registry, and the client calls that
// create, configure, delete, start, control and query them, each answering a Win32 code.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "windows/runner/platform/core/clock.h"
#include "windows/runner/platform/core/system_paths.h"
#include "windows/runner/platform/services/service_status.h"

namespace kivovpn::platform {

// The PATH every program the service manager starts runs with; a portable broker gets the same.
inline constexpr std::string_view kServicePathEntry =
    "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// Rights on the manager.
inline constexpr uint32_t kScManagerConnect = 0x0001;
inline constexpr uint32_t kScManagerCreateService = 0x0002;
inline constexpr uint32_t kScManagerEnumerateService = 0x0004;
inline constexpr uint32_t kScManagerAllAccess = 0xF003F;

// Rights on a service.
inline constexpr uint32_t kServiceQueryConfig = 0x0001;
inline constexpr uint32_t kServiceChangeConfig = 0x0002;
inline constexpr uint32_t kServiceQueryStatus = 0x0004;
inline constexpr uint32_t kServiceStart = 0x0010;
inline constexpr uint32_t kServiceStop = 0x0020;
inline constexpr uint32_t kServiceInterrogate = 0x0080;
inline constexpr uint32_t kServiceUserDefinedControl = 0x0100;
inline constexpr uint32_t kServiceDelete = 0x10000;
inline constexpr uint32_t kServiceAllAccess = 0xF01FF;

// Start types and error control.
inline constexpr uint32_t kServiceAutoStart = 2;
inline constexpr uint32_t kServiceDemandStart = 3;
inline constexpr uint32_t kServiceDisabled = 4;
inline constexpr uint32_t kServiceErrorNormal = 1;

// Service SID types.
inline constexpr uint32_t kServiceSidTypeNone = 0;
inline constexpr uint32_t kServiceSidTypeUnrestricted = 1;
inline constexpr uint32_t kServiceSidTypeRestricted = 3;

// Failure action types.
inline constexpr uint32_t kScActionNone = 0;
inline constexpr uint32_t kScActionRestart = 1;
inline constexpr uint32_t kScActionReboot = 2;
inline constexpr uint32_t kScActionRunCommand = 3;

// The account every service runs under (root).
inline constexpr std::string_view kLocalSystemAccount = "LocalSystem";

// A service that reported itself stopped has this long to end its process before its supervisor
// ends it; the supervisor ends right after.
inline constexpr uint64_t kServiceStoppedExitGraceMs = 30000;

// Where the table lives in the machine hive: one key per service below it.
inline constexpr std::string_view kServicesKeyPath = "SYSTEM\\CurrentControlSet\\Services";

struct ServiceFailureAction {
  uint32_t type = kScActionNone;
  uint32_t delay_ms = 0;
  bool operator==(const ServiceFailureAction&) const = default;
};

// The n-th failure within the reset period takes the n-th action, and the last one after that.
// Only restarts are carried out (a reboot or a command is recorded but not acted on).
struct ServiceFailureActions {
  uint32_t reset_period_s = 0;
  std::vector<ServiceFailureAction> actions;
  bool operator==(const ServiceFailureActions&) const = default;
};

// A service's whole configuration. The binary path is an absolute program path, in double quotes
// when it holds a space, followed by the arguments (see SplitServiceCommandLine).
struct ServiceConfig {
  uint32_t service_type = kServiceWin32OwnProcess;
  uint32_t start_type = kServiceDemandStart;
  uint32_t error_control = kServiceErrorNormal;
  std::string binary_path;
  std::string account = std::string(kLocalSystemAccount);
  std::string display_name;
  std::string description;
  std::vector<std::string> dependencies;
  bool delayed_auto_start = false;
  uint32_t service_sid_type = kServiceSidTypeNone;
  ServiceFailureActions failure_actions;
  // Also treat a stop reported with a non-zero Win32 exit code as a failure.
  bool failure_actions_on_non_crash_failures = false;
  bool operator==(const ServiceConfig&) const = default;
};

// A configuration change: only the fields that hold a value are written.
struct ServiceConfigChange {
  std::optional<uint32_t> service_type;
  std::optional<uint32_t> start_type;
  std::optional<uint32_t> error_control;
  std::optional<std::string> binary_path;
  std::optional<std::string> account;
  std::optional<std::string> display_name;
  std::optional<std::string> description;
  std::optional<std::vector<std::string>> dependencies;
  std::optional<bool> delayed_auto_start;
  std::optional<uint32_t> service_sid_type;
  std::optional<ServiceFailureActions> failure_actions;
  std::optional<bool> failure_actions_on_non_crash_failures;
};

class ServiceManager;

// An open service with the rights it was opened with; each call checks its right first
// (kErrorAccessDenied). A service deleted meanwhile answers kErrorServiceDoesNotExist to
// configuration calls and is reported stopped.
class ServiceHandle {
 public:
  ServiceHandle(const ServiceHandle&) = delete;
  ServiceHandle& operator=(const ServiceHandle&) = delete;

  const std::string& Name() const { return name_; }
  uint32_t Access() const { return access_; }
  const ServiceManager& Manager() const { return manager_; }

  uint32_t QueryConfig(ServiceConfig& config) const;         // kServiceQueryConfig
  uint32_t ChangeConfig(const ServiceConfigChange& change);  // kServiceChangeConfig
  // A service that ended without reporting kServiceStopped, or whose supervisor has gone away, is
  // reported stopped, pid 0, exit code kErrorProcessAborted.
  uint32_t QueryStatus(ServiceStatus& status) const;  // kServiceQueryStatus
  // Runs the program of the binary path as root, detached from the caller (it may exit), in a
  // clean environment; the program must be a file only root can change (else kErrorAccessDenied).
  // Returns once the service process has connected its dispatcher (kErrorSuccess), or with
  // kErrorServiceAlreadyRunning, kErrorServiceDisabled, kErrorServiceMarkedForDelete, the error of
  // opening or running the program (kErrorFileNotFound, kErrorAccessDenied, kErrorBadExeFormat),
  // kErrorProcessAborted when it ended first or kErrorServiceRequestTimeout when it never
  // connected. The arguments follow the service name in the service main's arguments.
  uint32_t Start(const std::vector<std::string>& arguments = {});  // kServiceStart
  // Delivers a control and answers the handler's return code; `status` (may be null) receives the
  // status after it. kServiceControlStop and kServiceControlShutdown need kServiceStop,
  // kServiceControlInterrogate kServiceInterrogate, user controls kServiceUserDefinedControl.
  // A stopped service: kErrorServiceNotActive; a stop or shutdown the service does not accept at
  // the moment: kErrorServiceCannotAcceptCtrl; user controls reach the handler in every state but
  // stopped, whatever the accepted controls say; a handler that does not answer within 30 s:
  // kErrorServiceRequestTimeout.
  uint32_t Control(uint32_t control, ServiceStatus* status = nullptr);
  // Removes the service from the table, at once when it is stopped, else when it stops (marked for
  // delete meanwhile: opening it answers kErrorServiceMarkedForDelete). kServiceDelete.
  uint32_t Delete();

 private:
  friend class ServiceManager;
  ServiceHandle(const ServiceManager& manager, std::string name, uint32_t access)
      : manager_(manager), name_(std::move(name)), access_(access) {}
  // The status whatever the handle's rights, for the calls that must know it.
  uint32_t QueryStatusUnchecked(ServiceStatus& status) const;

  const ServiceManager& manager_;
  std::string name_;
  uint32_t access_;
};

// A connection to the manager of the machine rooted at `paths`. Callers other than root get only
// the query rights (kScManagerConnect, kScManagerEnumerateService on the manager,
// kServiceQueryConfig, kServiceQueryStatus on services): controls come from root alone. Asking
// for more is kErrorAccessDenied.
class ServiceManager {
 public:
  // The clock and sleeper time every wait of the manager (the services' supervisors, programs of
  // their own, keep the system's time).
  static uint32_t Open(const SystemPaths& paths, uint32_t access,
                       std::unique_ptr<ServiceManager>& manager, const Clock& clock = SystemClock(),
                       Sleeper& sleeper = SystemSleeper());

  ServiceManager(const ServiceManager&) = delete;
  ServiceManager& operator=(const ServiceManager&) = delete;

  // kErrorServiceDoesNotExist for a missing service, kErrorServiceMarkedForDelete for one marked
  // for delete, kErrorInvalidName for a malformed name. A handle must not outlive its manager.
  uint32_t OpenService(std::string_view name, uint32_t access,
                       std::unique_ptr<ServiceHandle>& service) const;
  // Needs kScManagerCreateService. kErrorServiceExists when the name is taken,
  // kErrorServiceMarkedForDelete when it is still marked for delete, kErrorInvalidParameter for a
  // binary path that SplitServiceCommandLine refuses or another service type than own process.
  uint32_t CreateService(std::string_view name, const ServiceConfig& config, uint32_t access,
                         std::unique_ptr<ServiceHandle>& service) const;

  const SystemPaths& Paths() const { return paths_; }
  const Clock& GetClock() const { return clock_; }
  Sleeper& GetSleeper() const { return sleeper_; }

 private:
  friend class ServiceHandle;
  ServiceManager(SystemPaths paths, uint32_t access, bool caller_is_root, const Clock& clock,
                 Sleeper& sleeper)
      : paths_(std::move(paths)),
        access_(access),
        caller_is_root_(caller_is_root),
        clock_(clock),
        sleeper_(sleeper) {}

  SystemPaths paths_;
  uint32_t access_;
  bool caller_is_root_;
  const Clock& clock_;
  Sleeper& sleeper_;
};

// Polls the service's status (at least every 50 ms, through the manager's sleeper, and at once when
// its supervisor writes a new one) until it is in `state` (kErrorSuccess), `timeout_ms` has passed
// on the manager's clock (kErrorTimeout) or a query fails (its code). `last` (may be null)
// receives the last status read.
uint32_t WaitForServiceState(const ServiceHandle& service, uint32_t state, uint64_t timeout_ms,
                             ServiceStatus* last = nullptr);

// Polls, through the manager's sleeper, until no service of that name is registered and its run
// folder is gone (kErrorSuccess). A service deleted while it ran stays marked for delete until its
// supervisor, which ends after the service's process, takes the registration and then its run
// folder away: until then both may still write in the machine's state. kErrorTimeout once `timeout_ms` has passed on the
// manager's clock, kErrorServiceExists when a service of that name is registered (again) and not
// marked, or the failure of an open.
uint32_t WaitForServiceRemoval(const ServiceManager& manager, std::string_view name,
                               uint64_t timeout_ms);

// Splits a binary path into the program and its arguments, with no shell: the program is either
// a double-quoted path or the text up to the first space; the arguments are separated by spaces,
// and a double-quoted argument may hold spaces (the quotes are removed; there are no escapes).
// Empty for an empty, unbalanced or relative program path, or a quote inside an unquoted word.
std::optional<std::vector<std::string>> SplitServiceCommandLine(std::string_view binary_path);

}  // namespace kivovpn::platform
