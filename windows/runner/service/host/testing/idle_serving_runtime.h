// A serving runtime for the tests that need one without network protection or the VPN modules:
// a verified policy, nothing active, the tunnel stopped, every operation unsupported.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "windows/runner/service/host/serving_runtime.h"
#include "windows/runner/service/protection/network_protection.h"

namespace kivovpn::host {

class IdleServingRuntime final : public ServingRuntime,
                                 public dispatch::SnapshotService,
                                 public dispatch::NetworkProtectionControl,
                                 public dispatch::WireGuardModule,
                                 public dispatch::OpenVpnModule {
 public:
  bool RecoverPersisted(std::string& owner) override;
  bool BringRuntimeIdle() override {
    return DisconnectTunnels(protection::RemoveMode::kRemoveFilters);
  }
  // The tunnels' disconnects, each removing its protection as `mode` says; the stand-ins have no
  // tunnel to take down.
  bool DisconnectTunnels(protection::RemoveMode /*mode*/) { return true; }
  bool CleanupStaleDnsPolicy() override { return true; }
  bool SetClientApplication(const std::filesystem::path& image) override;
  void ClearClientApplication() override { client_application_.clear(); }
  // Without protection there is no permit to hold a process for.
  bool AdmitClientProcess(const platform::ProcessRef& /*client*/,
                          platform::ProcessRef::AliveCheck /*check*/) override {
    return true;
  }
  void ReleaseClientProcess() override {}
  void StopSnapshotService() override {}

  dispatch::SnapshotService& snapshot() override { return *this; }
  dispatch::NetworkProtectionControl& protection() override { return *this; }
  dispatch::WireGuardModule& wireguard() override { return *this; }
  dispatch::OpenVpnModule& openvpn() override { return *this; }

  void InvalidateSnapshot() override {}
  std::optional<codec::TypedValueMap> CollectSnapshotRequest(std::string_view caller,
                                                             bool owner_is_caller,
                                                             bool owned_by_another_user) override;

  bool IsPolicyVerified() override { return true; }
  bool BindOwner(std::string_view /*owner*/) override { return true; }
  bool IsActive(dispatch::TunnelProtocol /*protocol*/) override { return false; }

  void HandleWireGuardRequest(const codec::MethodCall& call, codec::MethodReply& reply) override;
  bool IsWireGuardConnected() override { return false; }
  std::optional<bool> IsTunnelServiceStopped() override { return true; }

  void HandleOpenVpnRequest(const codec::MethodCall& call, codec::MethodReply& reply) override;
  bool IsOpenVpnIdle() override { return true; }

  const std::filesystem::path& client_application() const { return client_application_; }

 private:
  std::filesystem::path client_application_;
};

}  // namespace kivovpn::host
