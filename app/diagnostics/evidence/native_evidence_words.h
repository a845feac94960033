// The words a native event may carry into a report. Each set is the desktop client's own table
// (its native log reader keeps exactly these), linked rather than copied, so the two never part.
#pragma once

#include <array>
#include <string_view>

namespace kivovpn::app {

// Words the native programs report errors with that are not diagnostic codes.
inline constexpr std::array<std::string_view, 10> kNativeCodeExtras = {
    "none",
    "other",
    "tunnel_failure",
    "tunnel_handshake_timeout",
    "runtime_detection_failed",
    "runtime_owned_by_another_user",
    "maintenance_in_progress",
    "network_protection_release_failed",
    "openvpn_transport_started",
    "openvpn_adapter_opened",
};

// A known diagnostic code or one of the extras.
bool IsNativeCodeWord(std::string_view word);
// The stages a connection-attempt event reports.
bool IsNativeStageWord(std::string_view word);
// The 32 keys whose values are unsigned 32-bit numbers.
bool IsNativeNumericKey(std::string_view key);
// The network steps an action key names ("none" and "unknown" included).
bool IsNativeNetworkStep(std::string_view word);
// The OpenVPN engine's states, "none", or "unknown" for a state the reader did not know.
bool IsNativeLastEvent(std::string_view word);
// Whether the area's writers log `event`.
bool IsNativeEvent(std::string_view area, std::string_view event);

}  // namespace kivovpn::app
