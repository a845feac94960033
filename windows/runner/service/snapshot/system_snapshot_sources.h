// The snapshot collector's sources in a serving run: the process's network protection, the
// WireGuard module, the OpenVPN engine and the ovpn-dco driver.
#pragma once

#include "windows/runner/service/network/dco_driver.h"
#include "windows/runner/service/openvpn/openvpn_engine.h"
#include "windows/runner/service/protection/network_protection.h"
#include "windows/runner/service/snapshot/snapshot_sources.h"
#include "windows/runner/service/wireguard/wireguard_runtime.h"

namespace kivovpn::snapshot {

// The OpenVPN side is read through the engine, whose probe only tries the engine mutex: every
// OpenVPN operation that changes the tunnel (a connect's 25-second wait included) holds it.
class SystemSnapshotSources final : public SnapshotSources {
 public:
  // Everything outlives the sources.
  SystemSnapshotSources(protection::NetworkProtection& protection,
                        wireguard::WireGuardRuntime& wireguard, openvpn::OpenVpnEngine& openvpn,
                        const network::DcoDriver& dco_driver)
      : protection_(protection), wireguard_(wireguard), openvpn_(openvpn), dco_driver_(dco_driver) {}

  protection::FilteringDiagnostics DescribeForDiagnostics() override {
    return protection_.DescribeForDiagnostics();
  }
  bool IsSnapshotCurrent(const protection::FilteringDiagnostics& description) override {
    return protection_.IsSnapshotCurrent(description);
  }
  void ProbeWireGuardForDiagnostics(TunnelDiagnostics& out, std::string_view caller_sid,
                                    wireguard::NetworkChecks checks) override {
    wireguard_.ProbeWireGuardForDiagnostics(out, caller_sid, checks);
  }
  bool IsWireGuardProbeCurrent(std::string_view caller_sid,
                               const TunnelDiagnostics& record) override {
    return wireguard_.IsWireGuardProbeCurrent(caller_sid, record);
  }
  void ProbeOpenVpnForDiagnostics(TunnelDiagnostics& out, std::string_view caller_sid,
                                  openvpn::OpenVpnProbeDepth depth) override {
    openvpn_.ProbeOpenVpnForDiagnostics(out, caller_sid, depth);
  }
  bool IsOpenVpnProbeCurrent(std::string_view caller_sid,
                             const TunnelDiagnostics& record) override {
    return openvpn_.IsOpenVpnProbeCurrent(caller_sid, record);
  }
  network::DcoDriverStatus QueryDcoDriverStatus() override {
    return dco_driver_.QueryDcoDriverStatus();
  }

 private:
  protection::NetworkProtection& protection_;
  wireguard::WireGuardRuntime& wireguard_;
  openvpn::OpenVpnEngine& openvpn_;
  const network::DcoDriver& dco_driver_;
};

}  // namespace kivovpn::snapshot
