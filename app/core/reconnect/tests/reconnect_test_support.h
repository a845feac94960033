// What the reconnect, health and connectivity tests share: a controller connected (or blocked)
// on scripted ends, the desktop client holding or not holding a protection, and virtual time moved
// on with everything it started left to settle.
#pragma once

#include <chrono>
#include <string_view>

#include "app/core/tests/controller_test_rig.h"

namespace kivovpn::app::testing {

inline const UserProfile kReconnectUser{
    .user_id = "user-1", .email = "a@kivo.test", .first_name = "Ana"};

inline size_t CallsOf(const ScriptedChannelEnd& end, std::string_view method) {
  return end.ArgumentsOf(method).size();
}

inline ScriptedChannelEnd& TunnelEnd(ControllerTestRig& rig, VpnProtocol protocol) {
  return protocol == VpnProtocol::kOpenVpn ? rig.openvpn : rig.wireguard;
}

// The desktop client holds `protocol`'s protection, blocking traffic when `kill_switch`.
inline void HoldProtection(ControllerTestRig& rig, VpnProtocol protocol, bool kill_switch) {
  ScriptedChannelEnd& end = TunnelEnd(rig, protocol);
  end.Script("networkProtectionStatus",
             ScriptedAnswer::Value(ProtectionStatusValue(true, kill_switch)));
  end.Script("isNetworkProtectionActive", ScriptedAnswer::Value(true));
}

// Signed in, automatic reconnect and the kill switch on, both tunnels' preparation answered.
inline void ArrangeSignedIn(ControllerTestRig& rig) {
  rig.peer.SetProfile(kReconnectUser);
  rig.peer.SetAutomaticReconnect(true);
  rig.peer.SetKillSwitch(true);
  rig.wireguard.Script("prepareConnection", ScriptedAnswer::Value(nullptr));
  rig.openvpn.Script("prepareConnection", ScriptedAnswer::Value(nullptr));
}

// `protocol`'s tunnel is up and the controller says so.
inline void ArrangeConnected(ControllerTestRig& rig, VpnProtocol protocol) {
  ArrangeSignedIn(rig);
  rig.peer.SetStatus(VpnStatus::kConnected);
  rig.peer.SetActiveProtocol(protocol);
  TunnelEnd(rig, protocol).Script("isConnected", ScriptedAnswer::Value(true));
}

// The tunnel of `protocol` went down and its kill switch still blocks traffic.
inline void ArrangeBlocked(ControllerTestRig& rig, VpnProtocol protocol) {
  ArrangeSignedIn(rig);
  rig.peer.SetStatus(VpnStatus::kBlocked);
  rig.peer.SetRetainedProtocol(protocol);
  rig.peer.SetReconnectProtocol(protocol);
  HoldProtection(rig, protocol, /*kill_switch=*/true);
}

// Moves virtual time on by `by` and lets what the timers started run to its end.
inline void AdvanceSettled(ControllerTestRig& rig, std::chrono::milliseconds by) {
  rig.timers.Advance(by);
  SettleLoop();
}

}  // namespace kivovpn::app::testing
