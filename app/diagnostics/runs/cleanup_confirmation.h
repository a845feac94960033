// Whether a disconnection's cleanup is confirmed on the native side.
#pragma once

#include <QCoro/QCoroTask>
#include <optional>

#include "app/bridges/network_protection_status.h"

namespace kivovpn::app {

// Confirmed when both tunnels answer that they are not connected and both protections answer a
// status that is neither in force nor another user's. The four questions are already running side
// by side when they are handed over; a question that got no answer (none) confirms nothing.
QCoro::Task<bool> CleanupConfirmed(
    QCoro::Task<std::optional<bool>> wireguard_connected,
    QCoro::Task<std::optional<bool>> openvpn_connected,
    QCoro::Task<std::optional<NetworkProtectionStatus>> wireguard_protection,
    QCoro::Task<std::optional<NetworkProtectionStatus>> openvpn_protection);

}  // namespace kivovpn::app
