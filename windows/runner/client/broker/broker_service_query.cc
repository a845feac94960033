/*
 * Asks the service manager about the one service named runtime::kServiceName; each function opens
 * its own manager and service handle and drops both on return. Both climb the same ladder: open
 * the manager, open the service with the one access right the query needs, query, then interpret.
 * The first step that fails returns an empty result and leaves its code in `error`. They part ways
 * on a missing service: the state query makes it a successful answer, the program query passes it
 * on as a failure.
 */
#include "windows/runner/client/broker/broker_service_query.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "windows/runner/common/runtime/service_names.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/services/service_manager.h"

namespace kivovpn::client::broker {

BrokerServiceState QueryBrokerService(const platform::SystemPaths& paths,
                                      const platform::Clock& clock, uint32_t& error) {
  std::unique_ptr<platform::ServiceManager> manager;
  error = platform::ServiceManager::Open(paths, platform::kScManagerConnect, manager, clock);
  if (error != platform::kErrorSuccess) return {};
  std::unique_ptr<platform::ServiceHandle> service;
  error = manager->OpenService(runtime::kServiceName, platform::kServiceQueryStatus, service);
  // Not being installed is an answer and not a failure, so the code is reset before returning;
  // otherwise a caller that looks at `error` first would take the state for unknown.
  if (error == platform::kErrorServiceDoesNotExist) {
    error = platform::kErrorSuccess;
    return {.known = true};
  }
  if (error != platform::kErrorSuccess) return {};
  platform::ServiceStatus status;
  error = service->QueryStatus(status);
  if (error != platform::kErrorSuccess) return {};
  // Tested before the process id, so a stopped service reports no process whatever id the status
  // still carries.
  if (status.current_state == platform::kServiceStopped) return {.known = true};
  // A service that has a process but is not yet, or no longer, running keeps its pid here with
  // `running` false.
  if (status.process_id != 0) {
    return {.known = true,
            .process_id = status.process_id,
            .running = status.current_state == platform::kServiceRunning};
  }
  // The query itself succeeded and left `error` at 0, so a reason has to be set here for the
  // unknown state.
  error = platform::kErrorNotReady;
  return {};
}

std::filesystem::path RegisteredServiceProgram(const platform::SystemPaths& paths,
                                               const platform::Clock& clock, uint32_t& error) {
  std::unique_ptr<platform::ServiceManager> manager;
  error = platform::ServiceManager::Open(paths, platform::kScManagerConnect, manager, clock);
  if (error != platform::kErrorSuccess) return {};
  std::unique_ptr<platform::ServiceHandle> service;
  error = manager->OpenService(runtime::kServiceName, platform::kServiceQueryConfig, service);
  if (error != platform::kErrorSuccess) return {};
  platform::ServiceConfig config;
  error = service->QueryConfig(config);
  if (error != platform::kErrorSuccess) return {};
  const std::optional<std::vector<std::string>> command =
      platform::SplitServiceCommandLine(config.binary_path);
  // QueryConfig left `error` at success, so a command line that cannot be split needs its own
  // code.
  if (!command) {
    error = platform::kErrorBadConfiguration;
    return {};
  }
  return command->front();
}

}  // namespace kivovpn::client::broker
