// What the snapshot collector reads: the protection description, both tunnel probes with their
// currency checks, and the ovpn-dco driver status. None of them ever waits for its module.
#pragma once

#include <string_view>

#include "windows/runner/service/network/dco_driver.h"
#include "windows/runner/service/network/tunnel_diagnostics.h"
#include "windows/runner/service/openvpn/openvpn_engine.h"
#include "windows/runner/service/protection/network_protection_types.h"
#include "windows/runner/service/wireguard/wireguard_runtime.h"

namespace kivovpn::snapshot {

// Each call only tries its module's lock: a busy module gives an empty description or record, and
// a currency check of a busy module answers false (an inactive record is always current).
class SnapshotSources {
 public:
  virtual ~SnapshotSources() = default;

  virtual protection::FilteringDiagnostics DescribeForDiagnostics() = 0;
  virtual bool IsSnapshotCurrent(const protection::FilteringDiagnostics& description) = 0;

  virtual void ProbeWireGuardForDiagnostics(TunnelDiagnostics& out, std::string_view caller_sid,
                                            wireguard::NetworkChecks checks) = 0;
  virtual bool IsWireGuardProbeCurrent(std::string_view caller_sid,
                                       const TunnelDiagnostics& record) = 0;

  virtual void ProbeOpenVpnForDiagnostics(TunnelDiagnostics& out, std::string_view caller_sid,
                                          openvpn::OpenVpnProbeDepth depth) = 0;
  virtual bool IsOpenVpnProbeCurrent(std::string_view caller_sid,
                                     const TunnelDiagnostics& record) = 0;

  virtual network::DcoDriverStatus QueryDcoDriverStatus() = 0;
};

}  // namespace kivovpn::snapshot
