/*
 * Controls the Windows service that runs the tunnel: it is created or updated, started, stopped
 * and deleted through the service manager. Ensure, Stop and Delete each open the manager and the
 * service through Open, act on what they find and then wait until the service manager reports the
 * wanted result. WaitState follows a service's state, and WaitGone follows the disappearance of
 * its entry. The waits have their own time limits, which a caller's deadline can shorten but not
 * extend. Ensure and Stop accept a service that is already in the wanted state.
 */
#include "windows/runner/service/wireguard/tunnel_service.h"

#include <algorithm>

#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/services/service_status_watch.h"
#include "windows/runner/service/identity/service_switches.h"
#include "windows/runner/service/wireguard/tunnel_service_host.h"

namespace kivovpn::wireguard {
namespace {

using platform::kErrorSuccess;

constexpr size_t kMaxProgramPath = 259;
// The longest pause between two looks at the state, even when the watch reports nothing.
constexpr uint64_t kStatePollMs = 100;
constexpr uint64_t kGonePollMs = 50;
constexpr WireGuardFailureCode kTunnelFailure = WireGuardFailureCode::kTunnelFailure;

// Sets the code and returns false, so a failing step can end its method in one statement.
bool Fail(WireGuardFailureCode& code, WireGuardFailureCode value) {
  code = value;
  return false;
}

// Access denied keeps a code of its own; other errors become the general tunnel failure.
WireGuardFailureCode CodeOf(uint32_t error) {
  return error == platform::kErrorAccessDenied ? WireGuardFailureCode::kPermissionDenied
                                               : kTunnelFailure;
}

}  // namespace

// The service manager runs this as a command line, so both paths are quoted to keep a space from
// splitting them into several arguments.
std::string TunnelServiceControl::BinaryPath(const std::string& configuration_path) const {
  return "\"" + service_program_ + "\" " + std::string(service::kWireGuardServiceSwitch) + " \"" +
         configuration_path + "\"";
}

// Turns a timeout into a point on the clock. A deadline of 0 means none; at 1000 with a timeout of
// 500, a deadline of 1200 gives 1200 and a deadline of 0 gives 1500.
uint64_t TunnelServiceControl::Limit(uint64_t timeout_ms, uint64_t deadline) const {
  const uint64_t limit = clock_.NowMs() + timeout_ms;
  return deadline != 0 ? std::min(limit, deadline) : limit;
}

// The manager is handed back along with the service, because callers still need it when the
// service does not open: to create it or to wait until it is gone.
uint32_t TunnelServiceControl::Open(uint32_t manager_access, uint32_t service_access,
                                    std::unique_ptr<platform::ServiceManager>& manager,
                                    std::unique_ptr<platform::ServiceHandle>& service) const {
  if (const uint32_t error =
          platform::ServiceManager::Open(paths_, manager_access, manager, clock_, sleeper_)) {
    return error;
  }
  return manager->OpenService(kTunnelServiceName, service_access, service);
}

// The state is read before the time is checked, so even an expired limit gets one look and a
// service already in the wanted state succeeds.
bool TunnelServiceControl::WaitState(const platform::ServiceHandle& service, uint32_t wanted,
                                     uint64_t timeout_ms, uint64_t deadline) const {
  const uint64_t limit = Limit(timeout_ms, deadline);
  platform::ServiceStatusWatch watch(service);
  while (true) {
    platform::ServiceStatus status;
    if (service.QueryStatus(status) != kErrorSuccess) return false;
    if (status.current_state == wanted) return true;
    if (wanted == platform::kServiceRunning && status.current_state == platform::kServiceStopped) {
      return false;  // it ended while starting: no use waiting on
    }
    const uint64_t left = platform::MsUntil(clock_, limit);
    if (left == 0) return false;
    // Never waits past the limit: with 30 ms left the wait is at most 30 ms, not the full
    // interval.
    watch.Wait(std::min(left, kStatePollMs));
  }
}

bool TunnelServiceControl::WaitGone(const platform::ServiceManager& manager, uint64_t timeout_ms,
                                    uint64_t deadline) const {
  const uint64_t limit = Limit(timeout_ms, deadline);
  while (true) {
    // Scoped to one round so that the handle is closed before the next attempt; an open handle
    // would itself keep a deleted service in place.
    std::unique_ptr<platform::ServiceHandle> service;
    const uint32_t error =
        manager.OpenService(kTunnelServiceName, platform::kServiceQueryStatus, service);
    if (error == platform::kErrorServiceDoesNotExist) return true;
    // Opening successfully, or being told of a pending deletion, both mean the entry is still
    // there. Any other error says nothing about it, so the wait ends as failed.
    if (error != kErrorSuccess && error != platform::kErrorServiceMarkedForDelete) return false;
    const uint64_t left = platform::MsUntil(clock_, limit);
    if (left == 0) return false;
    sleeper_.SleepMs(std::min(left, kGonePollMs));
  }
}

bool TunnelServiceControl::Ensure(const std::string& configuration_path, WireGuardFailureCode& code,
                                  uint64_t deadline) {
  // Checked before anything is changed, so a call that comes too late leaves the service as it
  // was.
  if (deadline != 0 && clock_.NowMs() >= deadline) return Fail(code, kTunnelFailure);
  // A path of 258 bytes is accepted and one of 259 refused.
  if (service_program_.size() >= kMaxProgramPath) return Fail(code, kTunnelFailure);
  const std::string binary_path = BinaryPath(configuration_path);
  // Windows starts these two network services before the tunnel service.
  const std::vector<std::string> dependencies{"Nsi", "TcpIp"};

  std::unique_ptr<platform::ServiceManager> manager;
  std::unique_ptr<platform::ServiceHandle> service;
  uint32_t error =
      Open(platform::kScManagerConnect | platform::kScManagerCreateService,
           platform::kServiceChangeConfig | platform::kServiceQueryStatus | platform::kServiceStart,
           manager, service);
  // An existing service is brought to the same settings that a new one gets below, so the two
  // branches must be kept in step.
  if (error == kErrorSuccess) {
    platform::ServiceConfigChange change;
    change.start_type = platform::kServiceDemandStart;
    change.binary_path = binary_path;
    change.dependencies = dependencies;
    change.display_name = kTunnelServiceDisplayName;
    change.service_sid_type = platform::kServiceSidTypeUnrestricted;
    error = service->ChangeConfig(change);
  } else if (error == platform::kErrorServiceDoesNotExist && manager) {
    platform::ServiceConfig config;
    config.start_type = platform::kServiceDemandStart;
    config.error_control = platform::kServiceErrorNormal;
    config.binary_path = binary_path;
    config.display_name = kTunnelServiceDisplayName;
    config.dependencies = dependencies;
    config.service_sid_type = platform::kServiceSidTypeUnrestricted;
    error =
        manager->CreateService(kTunnelServiceName, config, platform::kServiceAllAccess, service);
  }
  if (error) return Fail(code, CodeOf(error));
  platform::ServiceStatus status;
  if ((error = service->QueryStatus(status))) return Fail(code, CodeOf(error));
  // A service that is already running is not restarted; the command line set above applies from
  // its next start.
  if (status.current_state != platform::kServiceRunning) {
    error = service->Start();
    // Another caller may have started it since the status was read, which is as good as having
    // started it here.
    if (error != kErrorSuccess && error != platform::kErrorServiceAlreadyRunning) {
      return Fail(code, CodeOf(error));
    }
  }
  // A successful start request only means that the start has begun, so success is reported once
  // the running state is seen.
  if (!WaitState(*service, platform::kServiceRunning, kTunnelStateWaitMs, deadline)) {
    return Fail(code, kTunnelFailure);
  }
  return true;
}

bool TunnelServiceControl::Stop(WireGuardFailureCode& code, uint64_t deadline) {
  std::unique_ptr<platform::ServiceManager> manager;
  std::unique_ptr<platform::ServiceHandle> service;
  uint32_t error = Open(platform::kScManagerConnect,
                        platform::kServiceQueryStatus | platform::kServiceStop, manager, service);
  // No service means nothing is running, which is what the caller asked for.
  if (error == platform::kErrorServiceDoesNotExist) return true;
  if (error == platform::kErrorServiceMarkedForDelete) {
    // A deletion is already under way, so the end to wait for is the entry's disappearance, not a
    // stopped state.
    return WaitGone(*manager, kTunnelGoneWaitMs, deadline) || Fail(code, kTunnelFailure);
  }
  if (error) return Fail(code, CodeOf(error));
  platform::ServiceStatus status;
  if ((error = service->QueryStatus(status))) return Fail(code, CodeOf(error));
  if (status.current_state == platform::kServiceStopped) return true;
  // A stop already in progress needs no second request, just the wait below.
  if (status.current_state != platform::kServiceStopPending) {
    error = service->Control(platform::kServiceControlStop);
    // The service may have ended between the status query and this request; the wait then finds it
    // stopped.
    if (error != kErrorSuccess && error != platform::kErrorServiceNotActive) {
      return Fail(code, CodeOf(error));
    }
  }
  if (!WaitState(*service, platform::kServiceStopped, kTunnelStateWaitMs, deadline)) {
    return Fail(code, kTunnelFailure);
  }
  return true;
}

// Takes no deadline from the caller: the waits get 0 and are bounded by their own timeouts alone.
bool TunnelServiceControl::Delete(WireGuardFailureCode& code) {
  std::unique_ptr<platform::ServiceManager> manager;
  std::unique_ptr<platform::ServiceHandle> service;
  uint32_t error =
      Open(platform::kScManagerConnect,
           platform::kServiceDelete | platform::kServiceStop | platform::kServiceQueryStatus,
           manager, service);
  if (error == platform::kErrorServiceDoesNotExist) return true;
  if (error == platform::kErrorServiceMarkedForDelete) {
    return WaitGone(*manager, kTunnelGoneWaitMs, 0) || Fail(code, kTunnelFailure);
  }
  if (error) return Fail(code, CodeOf(error));
  platform::ServiceStatus status;
  // When the status cannot be read, the stop is skipped and the deletion is tried all the same.
  if (service->QueryStatus(status) == kErrorSuccess &&
      status.current_state != platform::kServiceStopped) {
    // The result is left unused because the wait that follows decides: a service that was already
    // stopping refuses the request and still reaches the stopped state.
    service->Control(platform::kServiceControlStop);
    if (!WaitState(*service, platform::kServiceStopped, kTunnelStateWaitMs, 0)) {
      return Fail(code, kTunnelFailure);
    }
  }
  // Windows only marks the service here; the entry goes once the service has stopped and its last
  // handle is closed.
  error = service->Delete();
  if (error != kErrorSuccess && error != platform::kErrorServiceMarkedForDelete) {
    return Fail(code, CodeOf(error));
  }
  // Without this, the handle held here would keep the entry alive and WaitGone would run into its
  // limit.
  service.reset();
  return WaitGone(*manager, kTunnelGoneWaitMs, 0) || Fail(code, kTunnelFailure);
}

TunnelServiceState TunnelServiceControl::Query() const {
  return state_.Query();
}

}  // namespace kivovpn::wireguard
