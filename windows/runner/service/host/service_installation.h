// The installed service's registration with the service manager: installing and starting it,
// checking an existing registration, stopping it and removing it again.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "windows/runner/common/runtime/service_names.h"
#include "windows/runner/platform/core/system_paths.h"
#include "windows/runner/platform/services/service_manager.h"

namespace kivovpn::host {

using runtime::kServiceName;
inline constexpr std::string_view kServiceDisplayName = "KivoVPN — service VPN";
inline constexpr std::string_view kServiceDescription =
    "Gère uniquement les tunnels WireGuard et OpenVPN de KivoVPN.";
using runtime::kPortableHandoffMutexName;

inline constexpr uint32_t kServiceFailureResetPeriodS = 86'400;
inline constexpr uint64_t kServiceStopTimeoutMs = 30'000;
inline constexpr uint64_t kServiceStopPollMs = 100;
// A stopped service's process may linger until its supervisor ends it; the supervisor then takes
// the registration away.
inline constexpr uint64_t kServiceRemovalTimeoutMs = platform::kServiceStoppedExitGraceMs + 5'000;
// The longest binary path the manager is given, in characters.
inline constexpr size_t kMaxServiceBinaryPath = 32'767;

// The configuration the installation writes for `binary_path`.
platform::ServiceConfig MakeServiceConfig(const std::string& binary_path);

// Registers (or finds) and starts the service from the running executable: 0 when it runs;
// kErrorBusy during maintenance or while a hand-off holds the lock; kErrorBadConfiguration when
// an existing registration is not ours (left unchanged); kErrorInvalidFunction otherwise.
uint32_t InstallService(const platform::SystemPaths& paths);

// The registration is an own-process service running `expected_binary_path` as LocalSystem
// (else false with last error kErrorBadConfiguration); then starts it and answers whether it runs.
bool VerifyServiceConfig(platform::ServiceHandle& service, const std::string& expected_binary_path);

// Stops and removes the service, and returns once nothing of it runs any more: 0, also when it does
// not exist; kErrorInvalidFunction otherwise.
uint32_t UninstallService(const platform::SystemPaths& paths);

// Sends a stop and waits, on the manager's clock, up to kServiceStopTimeoutMs for STOPPED.
bool StopServiceAndWait(platform::ServiceHandle& service);

}  // namespace kivovpn::host
