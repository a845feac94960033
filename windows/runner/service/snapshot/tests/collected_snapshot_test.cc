/*
 * Checks which protocol a snapshot is about and that SelectedTunnel hands back that protocol's own
 * record. A table sets protections, active flags and ticks on an Init snapshot. A protection in
 * force decides first, then an active tunnel, and the ticks only when both tunnels are active.
 */
#include "windows/runner/service/snapshot/collected_snapshot.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>

namespace kivovpn::snapshot {
namespace {

using protection::VpnProtocol;

TEST(SelectedProtocol, FollowsProtectionsThenTunnelsThenTheLaterAttempt) {
  struct Case {
    std::string_view name;
    bool wireguard_protected;
    bool openvpn_protected;
    bool wireguard_active;
    uint64_t wireguard_tick;
    bool openvpn_active;
    uint64_t openvpn_tick;
    VpnProtocol expected;
  };
  // OpenVPN wins the ties: both protected, or both active at tick 5. WireGuard at 6 against 5 wins
  // as the later one, and it is also the answer when nothing is active at all.
  constexpr Case kCases[] = {
      {"nothing at all", false, false, false, 0, false, 0, VpnProtocol::kWireGuard},
      {"only an OpenVPN tunnel", false, false, false, 0, true, 5, VpnProtocol::kOpenVpn},
      {"only a WireGuard tunnel", false, false, true, 5, false, 0, VpnProtocol::kWireGuard},
      {"both tunnels, equal ticks", false, false, true, 5, true, 5, VpnProtocol::kOpenVpn},
      {"both tunnels, WireGuard later", false, false, true, 6, true, 5, VpnProtocol::kWireGuard},
      {"both tunnels, OpenVPN later", false, false, true, 4, true, 5, VpnProtocol::kOpenVpn},
      {"an inactive WireGuard's tick does not count", false, false, false, 9, true, 5,
       VpnProtocol::kOpenVpn},
      {"WireGuard protected beats a later OpenVPN", true, false, true, 1, true, 9,
       VpnProtocol::kWireGuard},
      {"OpenVPN protected beats a lone WireGuard", false, true, true, 9, false, 0,
       VpnProtocol::kOpenVpn},
      {"both protected", true, true, true, 9, true, 1, VpnProtocol::kOpenVpn},
  };
  for (const Case& c : kCases) {
    // A new Init snapshot for each row, so nothing carries over from the row before.
    CollectedSnapshot snapshot = CollectedSnapshot::Init();
    snapshot.wireguard_protection.active = c.wireguard_protected;
    snapshot.openvpn_protection.active = c.openvpn_protected;
    snapshot.wireguard_tunnel.active = c.wireguard_active;
    snapshot.wireguard_tunnel.activity_tick = c.wireguard_tick;
    snapshot.openvpn_tunnel.active = c.openvpn_active;
    snapshot.openvpn_tunnel.activity_tick = c.openvpn_tick;
    EXPECT_EQ(SelectedProtocol(snapshot), c.expected) << c.name;
    const TunnelDiagnostics& expected_tunnel = c.expected == VpnProtocol::kWireGuard
                                                   ? snapshot.wireguard_tunnel
                                                   : snapshot.openvpn_tunnel;
    // Compares addresses, since with equal ticks both records hold the same values here and a
    // value comparison could not tell them apart. SelectedTunnel therefore has to return a
    // reference into the snapshot.
    EXPECT_EQ(&SelectedTunnel(snapshot), &expected_tunnel) << c.name;
  }
}

}  // namespace
}  // namespace kivovpn::snapshot
