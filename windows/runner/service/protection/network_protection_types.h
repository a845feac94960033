// The values network protection keeps and answers with: protocols, settings, phases, the state
// query and the diagnostics record.
#pragma once

#include <cstdint>

namespace kivovpn::protection {

enum class VpnProtocol : uint32_t { kWireGuard = 0, kOpenVpn = 1 };

struct NetworkProtectionSettings {
  bool kill_switch = true;
  bool dns_protection = true;
  bool web_rtc_protection = true;
  bool operator==(const NetworkProtectionSettings&) const = default;
};

enum class ProtectionPhase : uint32_t { kInactive = 0, kPrepared = 1, kTunnel = 2 };

struct NetworkProtectionState {
  bool active = false;
  bool kill_switch = false;
  uint32_t phase = 0;
  bool operator==(const NetworkProtectionState&) const = default;
};

struct FilteringDiagnostics {
  bool verified = false;
  bool wireguard_active = false;
  bool wireguard_kill_switch = false;
  uint32_t wireguard_phase = 0;
  bool openvpn_active = false;
  bool openvpn_kill_switch = false;
  uint32_t openvpn_phase = 0;
  uint64_t generation = 0;
  bool operator==(const FilteringDiagnostics&) const = default;
};

}  // namespace kivovpn::protection
