// The runtime the serving modes use: real network protection, the WireGuard and OpenVPN modules,
// and the diagnostics snapshot over them.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "windows/runner/platform/core/clock.h"
#include "windows/runner/platform/ipc/program_group.h"
#include "windows/runner/service/host/serving_runtime.h"
#include "windows/runner/service/openvpn/openvpn_operations.h"
#include "windows/runner/service/openvpn/system_openvpn_module.h"
#include "windows/runner/service/protection/network_protection.h"
#include "windows/runner/service/snapshot/snapshot_service.h"
#include "windows/runner/service/snapshot/system_snapshot_sources.h"
#include "windows/runner/service/wireguard/wireguard_runtime.h"

namespace kivovpn::host {

class ProtectedServingRuntime final : public ServingRuntime,
                                      public dispatch::NetworkProtectionControl {
 public:
  // `client_group` names the program group below the cgroup v2 mount that the client is moved
  // into (SystemPaths::ClientProgramGroup); the group is made at the first admission and removed
  // with the runtime. The snapshot's times come from `clock`.
  ProtectedServingRuntime(protection::NetworkProtection& protection,
                          wireguard::WireGuardRuntime& wireguard,
                          openvpn::SystemOpenVpnModule& openvpn, std::string client_group,
                          const platform::Clock& clock)
      : protection_(protection),
        wireguard_(wireguard),
        openvpn_(openvpn.operations()),
        client_group_name_(std::move(client_group)),
        snapshot_sources_(protection, wireguard, openvpn.engine(), openvpn.dco_driver()),
        snapshot_(snapshot_sources_, clock) {}
  ~ProtectedServingRuntime() override;

  bool RecoverPersisted(std::string& owner) override;
  bool BringRuntimeIdle() override;
  // The DNS rules of dead owners, and with them the routes of ours that sessions of ended
  // processes left.
  bool CleanupStaleDnsPolicy() override { return openvpn_.CleanupStaleNetworkState(); }
  bool SetClientApplication(const std::filesystem::path& image) override;
  void ClearClientApplication() override { protection_.ClearClientApplication(); }
  bool AdmitClientProcess(const platform::ProcessRef& client,
                          platform::ProcessRef::AliveCheck check) override;
  void ReleaseClientProcess() override;
  void StopSnapshotService() override { snapshot_.StopSnapshotService(); }

  dispatch::SnapshotService& snapshot() override { return snapshot_; }
  dispatch::NetworkProtectionControl& protection() override { return *this; }
  dispatch::WireGuardModule& wireguard() override { return wireguard_; }
  dispatch::OpenVpnModule& openvpn() override { return openvpn_; }

  bool IsPolicyVerified() override { return protection_.IsPolicyVerified(); }
  bool BindOwner(std::string_view owner) override { return protection_.BindOwner(owner); }
  bool IsActive(dispatch::TunnelProtocol protocol) override;

 private:
  protection::NetworkProtection& protection_;
  wireguard::WireGuardRuntime& wireguard_;
  openvpn::OpenVpnOperations& openvpn_;
  const std::string client_group_name_;
  std::unique_ptr<platform::ProgramGroup> client_group_;
  std::optional<platform::ProcessIdentity> client_member_;
  snapshot::SystemSnapshotSources snapshot_sources_;
  // After its sources: its worker stops before they go.
  snapshot::SnapshotService snapshot_;
};

}  // namespace kivovpn::host
