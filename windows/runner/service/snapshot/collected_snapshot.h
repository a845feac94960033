// One diagnostics snapshot of the VPN runtime as the collector took it: who owns the runtime, the
// protections, both tunnels, the ovpn-dco driver, and which of the two protocols it is about.
#pragma once

#include <cstdint>
#include <string>

#include "windows/runner/common/diagnostic_words/check_result.h"
#include "windows/runner/service/network/tunnel_diagnostics.h"
#include "windows/runner/service/protection/network_protection_types.h"

namespace kivovpn::snapshot {

// What the protection description says of one protocol.
struct ProtocolProtection {
  bool active = false;  // the protections are in force for this protocol
  bool kill_switch_verified = false;
  uint32_t phase = 0;  // numbered as protection::ProtectionPhase: 0 inactive, 1 prepared, 2 tunnel
  bool operator==(const ProtocolProtection&) const = default;
};

// A default-made record is the one a failed collection leaves: presence unknown, nothing probed.
struct CollectedSnapshot {
  bool present = false;         // the runtime answered
  bool presence_known = false;  // set in every snapshot the collector finished
  bool caller_owns_runtime = false;
  bool owned_by_another_account = false;
  // The description was readable at both reads of the collection, with one generation.
  bool protection_consistent = false;
  ProtocolProtection wireguard_protection;
  ProtocolProtection openvpn_protection;
  TunnelDiagnostics wireguard_tunnel;
  TunnelDiagnostics openvpn_tunnel;
  network::CheckResult driver_availability = network::CheckResult::kUnknown;
  std::string driver_version;
  protection::FilteringDiagnostics protection_description;  // the first read, with its generation
  uint64_t collected_at = 0;  // tick count (ms) when the collection started

  static CollectedSnapshot Init() { return {}; }
  bool operator==(const CollectedSnapshot&) const = default;
};

// The protocol a snapshot reports on (and whose driver the collector asks about): WireGuard while
// OpenVPN's protections are off and either WireGuard's are on, there is no OpenVPN tunnel, or the
// WireGuard tunnel was tried later; OpenVPN otherwise, so a tie goes to OpenVPN.
protection::VpnProtocol SelectedProtocol(const CollectedSnapshot& snapshot);

// The tunnel part of the selected protocol.
const TunnelDiagnostics& SelectedTunnel(const CollectedSnapshot& snapshot);

}  // namespace kivovpn::snapshot
