#include "windows/runner/service/entry/production_service_modes.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "windows/runner/common/native_diagnostics/native_diagnostics.h"
#include "windows/runner/common/native_diagnostics/utc_clock.h"
#include "windows/runner/common/runtime/file_signature.h"
#include "windows/runner/platform/core/clock.h"
#include "windows/runner/platform/core/last_error.h"
#include "windows/runner/platform/core/module_path.h"
#include "windows/runner/platform/core/open_file_limit.h"
#include "windows/runner/platform/core/system_paths.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/ipc/start_gate.h"
#include "windows/runner/platform/services/service_dispatcher.h"
#include "windows/runner/service/host/protected_serving_runtime.h"
#include "windows/runner/service/host/run_broker.h"
#include "windows/runner/service/host/service_installation.h"
#include "windows/runner/service/host/service_main.h"
#include "windows/runner/service/identity/process_mode.h"
#include "windows/runner/service/openvpn/system_openvpn_module.h"
#include "windows/runner/service/protection/boot_protection_mode.h"
#include "windows/runner/service/protection/protection_watch.h"
#include "windows/runner/service/wireguard/system_wireguard_module.h"
#include "windows/runner/service/wireguard/tunnel_service_host.h"

namespace kivovpn::service {
namespace {

// The process's network protection: the mode decides whether it may hold filters, and the client
// program beside the service must carry our signature in the service mode. Every connect checks
// it again; its verdict is kept while the file and the trust anchors stay as they were.
protection::NetworkProtectionEnvironment ProtectionEnvironment(const platform::SystemPaths& paths) {
  auto signatures = std::make_shared<integrity::SignatureVerifier>(paths);
  auto env = protection::MakeNetworkProtectionEnvironment(
      &GetProcessMode, [signatures](const std::string& path) {
        return runtime::VerifyFileSignature(path, *signatures);
      });
  // The set in force is kept for the machine's next start in the machine state folder.
  env.boot_protection_folder = paths.MachineState();
  return env;
}

// Puts the protection back when another program changes the filter. The watch serves no caller,
// so its lines go to the process's own folder. Without the filter's notifications the service
// still runs: the policy check then finds outside changes as it always did.
std::unique_ptr<protection::ProtectionWatch> WatchProtection(
    protection::NetworkProtection& protection, const platform::SystemPaths& paths) {
  auto log = std::make_shared<native_diagnostics::NativeDiagnostics>(
      paths, native_diagnostics::SystemUtcClock(),
      native_diagnostics::CallerPolicy::kOwnUserWhenNoCaller);
  uint32_t error = 0;
  auto watch = protection::ProtectionWatch::Start(
      protection,
      [log](protection::NetworkProtection::RestoreOutcome outcome, uint64_t failure) {
        using Outcome = protection::NetworkProtection::RestoreOutcome;
        if (outcome == Outcome::kRestored) {
          log->AppendNativeLogLine("protection", "filters_restored", "");
        } else if (outcome == Outcome::kRestoredWithoutPermits) {
          log->AppendNativeLogLine("protection", "filters_restored_prepared", "");
        } else {
          log->AppendNativeLogLine("protection", "filters_restore_failed",
                                   std::to_string(static_cast<uint32_t>(failure)));
        }
      },
      error);
  if (!watch) log->AppendNativeLogLine("protection", "filter_watch_failed", std::to_string(error));
  return watch;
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
  const auto watch = WatchProtection(protection, paths);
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
    // Not started by the service manager (or it refused us): the dispatcher's reason stays in
    // the thread's last error, the program ends with 1 as every failed mode of the entry does.
    return platform::kErrorInvalidFunction;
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
  // A portable broker waits for its launcher's word before it does anything at all.
  if (portable && !platform::PassStartGate()) return platform::kErrorCancelled;
  platform::RaiseOpenFileLimit();  // as the service, for the files it holds
  const platform::SystemPaths paths = platform::SystemPaths::FromEnvironment();
  protection::NetworkProtection protection(ProtectionEnvironment(paths));
  const auto watch = WatchProtection(protection, paths);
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

uint32_t ProductionServiceModes::RunBootProtection() {
  return protection::RunBootProtection(platform::SystemPaths::FromEnvironment());
}

}  // namespace kivovpn::service
