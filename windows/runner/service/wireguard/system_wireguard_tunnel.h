// The machine's tunnel: the tunnel service under the service manager, its adapter read by name, and
// the nudge sent through the adapter. The LUID of an adapter is its interface index here.
#pragma once

#include <string>

#include "windows/runner/platform/core/clock.h"
#include "windows/runner/platform/core/system_paths.h"
#include "windows/runner/service/wireguard/wireguard_tunnel.h"

namespace kivovpn::wireguard {

class SystemWireGuardTunnel final : public WireGuardTunnel {
 public:
  // `service_program` is the kivovpn-service the tunnel service runs; `api_host_name` is what the
  // nudge asks for.
  SystemWireGuardTunnel(platform::SystemPaths paths, std::string service_program,
                        std::string api_host_name, const platform::Clock& clock,
                        platform::Sleeper& sleeper)
      : paths_(std::move(paths)),
        control_(paths_, std::move(service_program), clock, sleeper),
        api_host_name_(std::move(api_host_name)),
        clock_(clock),
        sleeper_(sleeper) {}

  bool EnsureService(const std::string& configuration_path, WireGuardFailureCode& code,
                     uint64_t deadline) override {
    return control_.Ensure(configuration_path, code, deadline);
  }
  bool StopService(WireGuardFailureCode& code, uint64_t deadline) override {
    return control_.Stop(code, deadline);
  }
  bool DeleteService(WireGuardFailureCode& code) override { return control_.Delete(code); }
  TunnelServiceState QueryService() override { return control_.Query(); }

  std::optional<uint64_t> OpenAdapter(uint64_t deadline) override;
  std::optional<PeerStatistics> ReadPeerHandshake(std::string_view server_public_key) override;
  std::optional<uint32_t> InterfaceIndex(uint64_t luid) override;
  bool NudgeHandshake(const std::vector<std::string>& dns_servers, uint64_t luid) override;

 private:
  const platform::SystemPaths paths_;
  TunnelServiceControl control_;
  const std::string api_host_name_;
  const platform::Clock& clock_;
  platform::Sleeper& sleeper_;
};

}  // namespace kivovpn::wireguard
