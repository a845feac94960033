#include "windows/runner/platform/services/service_run_state.h"

#include <memory>

#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/services/service_manager.h"

namespace kivovpn::platform {

ServiceRunState QueryServiceRunState(const SystemPaths& paths, std::string_view service_name,
                                     const Clock& clock, Sleeper& sleeper) {
  std::unique_ptr<ServiceManager> manager;
  std::unique_ptr<ServiceHandle> service;
  uint32_t error = ServiceManager::Open(paths, kScManagerConnect, manager, clock, sleeper);
  if (!error) error = manager->OpenService(service_name, kServiceQueryStatus, service);
  if (error == kErrorServiceDoesNotExist) return {kServiceStopped, true};
  ServiceStatus status;
  if (error || service->QueryStatus(status) != kErrorSuccess) return {};
  return {status.current_state, true};
}

}  // namespace kivovpn::platform
