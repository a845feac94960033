// The tunnel service WireGuardTunnel$KivoVPN seen from the broker: create or reconfigure and start
// it, stop it, delete it, read its state, and the waits around these. Deadlines are absolute times
// on the given clock (0: none).
#pragma once

#include <cstdint>
#include <string>

#include "windows/runner/common/runtime/service_names.h"
#include "windows/runner/common/wireguard_identity/wireguard_failure.h"
#include "windows/runner/platform/core/clock.h"
#include "windows/runner/platform/core/system_paths.h"
#include "windows/runner/platform/services/service_manager.h"
#include "windows/runner/platform/services/service_run_state.h"

namespace kivovpn::wireguard {

inline constexpr char kTunnelServiceDisplayName[] = "KivoVPN — tunnel sécurisé";
inline constexpr uint64_t kTunnelStateWaitMs = 20000;
inline constexpr uint64_t kTunnelGoneWaitMs = 5000;

// The service's state as the manager reports it; an absent service is stopped and known.
using TunnelServiceState = platform::ServiceRunState;

class TunnelServiceControl {
 public:
  // `service_program` is the path of the kivovpn-service executable the service runs.
  TunnelServiceControl(platform::SystemPaths paths, std::string service_program,
                       const platform::Clock& clock, platform::Sleeper& sleeper)
      : paths_(std::move(paths)),
        service_program_(std::move(service_program)),
        clock_(clock),
        sleeper_(sleeper),
        state_(paths_, std::string(runtime::kTunnelServiceName), clock, sleeper) {}

  // True when the service runs with this configuration; a service that stops while starting
  // fails at once. Failures: kPermissionDenied when the manager refused access, else
  // kTunnelFailure (time-outs included).
  bool Ensure(const std::string& configuration_path, WireGuardFailureCode& code, uint64_t deadline);
  // True when the service is stopped or absent.
  bool Stop(WireGuardFailureCode& code, uint64_t deadline);
  // True when the service no longer exists.
  bool Delete(WireGuardFailureCode& code);
  TunnelServiceState Query() const;

  // The binary path the service is given for a configuration.
  std::string BinaryPath(const std::string& configuration_path) const;

 private:
  uint32_t Open(uint32_t manager_access, uint32_t service_access,
                std::unique_ptr<platform::ServiceManager>& manager,
                std::unique_ptr<platform::ServiceHandle>& service) const;
  uint64_t Limit(uint64_t timeout_ms, uint64_t deadline) const;
  bool WaitState(const platform::ServiceHandle& service, uint32_t wanted, uint64_t timeout_ms,
                 uint64_t deadline) const;
  bool WaitGone(const platform::ServiceManager& manager, uint64_t timeout_ms,
                uint64_t deadline) const;

  platform::SystemPaths paths_;
  std::string service_program_;
  const platform::Clock& clock_;
  platform::Sleeper& sleeper_;
  platform::ServiceRunStateQuery state_;
};

}  // namespace kivovpn::wireguard
