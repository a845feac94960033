#include "windows/runner/service/entry/production_service_modes.h"

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "windows/runner/platform/clock.h"
#include "windows/runner/platform/last_error.h"
#include "windows/runner/platform/service_dispatcher.h"
#include "windows/runner/platform/system_paths.h"
#include "windows/runner/platform/win32_error.h"
#include "windows/runner/service/host/idle_serving_runtime.h"
#include "windows/runner/service/host/run_broker.h"
#include "windows/runner/service/host/service_installation.h"
#include "windows/runner/service/host/service_main.h"

namespace kivovpn::service {
namespace {

// The program's only output: one line, so that whoever started it sees why it ended at once.
uint32_t NotAvailable(std::string_view mode) {
  std::fprintf(stderr, "kivovpn-service: the %.*s mode is not available in this build yet\n",
               static_cast<int>(mode.size()), mode.data());
  return platform::kErrorInvalidFunction;
}

}  // namespace

uint32_t ProductionServiceModes::RunService() {
  // As in the brokers, the service serves an idle runtime until the VPN modules are built.
  host::IdleServingRuntime runtime;
  const platform::SystemPaths paths = platform::SystemPaths::FromEnvironment();
  const host::ServiceHost service{paths, platform::SystemClock(), platform::SystemSleeper(), runtime,
                                  host::GetServiceControlState()};
  if (!platform::StartServiceDispatcher(
          host::kServiceName,
          [&service](const std::vector<std::string>& /*arguments*/) { host::ServiceMain(service); })) {
    return platform::GetLastError();
  }
  return platform::kErrorSuccess;
}

uint32_t ProductionServiceModes::InstallService() {
  return host::InstallService(platform::SystemPaths::FromEnvironment());
}

uint32_t ProductionServiceModes::UninstallService() {
  return host::UninstallService(platform::SystemPaths::FromEnvironment());
}

uint32_t ProductionServiceModes::RunBroker(uint32_t client_pid, bool portable) {
  // Network protection and the VPN modules are not part of this build yet: the broker serves
  // an idle runtime whose operations answer that they are not supported.
  host::IdleServingRuntime runtime;
  const platform::SystemPaths paths = platform::SystemPaths::FromEnvironment();
  const host::BrokerHost broker{paths, platform::SystemClock(), platform::SystemSleeper(), runtime};
  return host::RunBroker(client_pid, portable, broker);
}

uint32_t ProductionServiceModes::RunWireGuardService(const std::string& /*config_path*/) {
  return NotAvailable("tunnel-service");
}

}  // namespace kivovpn::service
