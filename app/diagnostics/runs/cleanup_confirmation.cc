/*
 * Turns four answers from the native side into one yes or no, where a missing answer counts as a
 * no.
 */
#include "app/diagnostics/runs/cleanup_confirmation.h"

#include <utility>

namespace kivovpn::app {
namespace {

// An empty status fails the first test, so silence is never read as released.
bool Released(const std::optional<NetworkProtectionStatus>& status) {
  return status && !status->active && !status->owned_by_another_user;
}

}  // namespace

QCoro::Task<bool> CleanupConfirmed(
    QCoro::Task<std::optional<bool>> wireguard_connected,
    QCoro::Task<std::optional<bool>> openvpn_connected,
    QCoro::Task<std::optional<NetworkProtectionStatus>> wireguard_protection,
    QCoro::Task<std::optional<NetworkProtectionStatus>> openvpn_protection) {
  // Every answer is awaited, so none is left running unobserved.
  const std::optional<bool> wireguard = co_await std::move(wireguard_connected);
  const std::optional<bool> openvpn = co_await std::move(openvpn_connected);
  const std::optional<NetworkProtectionStatus> wireguard_status =
      co_await std::move(wireguard_protection);
  const std::optional<NetworkProtectionStatus> openvpn_status =
      co_await std::move(openvpn_protection);
  // Comparing with false is deliberate: an empty optional is not equal to false, while
  // `!wireguard` would be true for no answer.
  co_return wireguard == false && openvpn == false && Released(wireguard_status) &&
      Released(openvpn_status);
}

}  // namespace kivovpn::app
