#include "windows/runner/service/entry/production_service_modes.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "windows/runner/platform/core/clock.h"
#include "windows/runner/platform/core/last_error.h"
#include "windows/runner/platform/core/module_path.h"
#include "windows/runner/platform/core/open_file_limit.h"
#include "windows/runner/platform/core/system_paths.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/services/service_dispatcher.h"
#include "windows/runner/service/host/protected_serving_runtime.h"
#include "windows/runner/service/host/run_broker.h"
#include "windows/runner/service/host/service_installation.h"
#include "windows/runner/service/host/service_main.h"
#include "windows/runner/common/runtime/file_signature.h"
#include "windows/runner/service/identity/process_mode.h"
#include "windows/runner/service/openvpn/system_openvpn_module.h"
#include "windows/runner/service/wireguard/system_wireguard_module.h"
#include "windows/runner/service/wireguard/tunnel_service_host.h"

namespace kivovpn::service {
namespace {

// The process's network protection: the mode decides whether it may hold filters, and the client
// program beside the service must carry our signature in the service mode.
protection::NetworkProtectionEnvironment ProtectionEnvironment(const platform::SystemPaths& paths) {
  return protection::MakeNetworkProtectionEnvironment(
      &GetProcessMode,
      [paths](const std::string& path) { return runtime::VerifyFileSignature(path, paths); });
}

// This program: it runs the tunnel service too. Without its own path the tunnel service cannot
// start, which the connect then reports.
std::string ServiceProgram() {
  const std::optional<std::filesystem::path> path = platform::TryGetModulePath();
  return path ? path->string() : std::string();
}

}  // namespace

uint32_t ProductionServiceModes::RunService() {
  // Every verified runtime file stays held: the default soft limit is too small for them all. A
  // refusal leaves the default, which still serves a smaller runtime.
  platform::RaiseOpenFileLimit();
  const platform::SystemPaths paths = platform::SystemPaths::FromEnvironment();
  protection::NetworkProtection protection(ProtectionEnvironment(paths));
  wireguard::SystemWireGuardModule wireguard(paths, protection, ServiceProgram(),
                                             native_diagnostics::CallerPolicy::kCallerRequired);
  openvpn::SystemOpenVpnModule openvpn(paths, protection,
                                       native_diagnostics::CallerPolicy::kCallerRequired);
  host::ProtectedServingRuntime runtime(protection, wireguard.runtime(), openvpn,
                                        paths.ClientProgramGroup(), platform::SystemClock());
  const host::ServiceHost service{paths, platform::SystemClock(), platform::SystemSleeper(),
                                  runtime, host::GetServiceControlState()};
  if (!platform::StartServiceDispatcher(host::kServiceName,
                                        [&service](const std::vector<std::string>& /*arguments*/) {
                                          host::ServiceMain(service);
                                        })) {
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
  platform::RaiseOpenFileLimit();  // as the service, for the files it holds
  const platform::SystemPaths paths = platform::SystemPaths::FromEnvironment();
  protection::NetworkProtection protection(ProtectionEnvironment(paths));
  wireguard::SystemWireGuardModule wireguard(
      paths, protection, ServiceProgram(), native_diagnostics::CallerPolicy::kOwnUserWhenNoCaller);
  openvpn::SystemOpenVpnModule openvpn(paths, protection,
                                       native_diagnostics::CallerPolicy::kOwnUserWhenNoCaller);
  host::ProtectedServingRuntime runtime(protection, wireguard.runtime(), openvpn,
                                        paths.ClientProgramGroup(), platform::SystemClock());
  const host::BrokerHost broker{paths, platform::SystemClock(), platform::SystemSleeper(), runtime};
  return host::RunBroker(client_pid, portable, broker);
}

uint32_t ProductionServiceModes::RunWireGuardService(const std::string& config_path) {
  return wireguard::RunTunnelServiceHost(config_path);
}

}  // namespace kivovpn::service
