// Taking tunnels down: the explicit disconnect of the quick connect, the teardown of whatever is
// up, one protocol's disconnect and the probes that confirm a disconnect whose answer failed.
// Whatever fails ends in the reconciliation, which shows what the desktop client still holds.
#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/core/app_controller.h"
#include "app/core/controller_texts.h"
#include "app/core/controller_traces.h"
#include "app/runtime/diagnostic_log.h"
#include "app/runtime/failure.h"
#include "app/runtime/when_all.h"

namespace kivovpn::app {
namespace {

// A disconnect drops the tunnel the network events would otherwise report as a change to act on.
constexpr std::chrono::milliseconds kIgnoreConnectivityWhileDisconnecting{12000};
constexpr int kDisconnectConfirmationAttempts = 8;
constexpr std::chrono::milliseconds kDisconnectConfirmationDelay{150};

VpnProtocol OtherProtocol(VpnProtocol protocol) {
  return protocol == VpnProtocol::kOpenVpn ? VpnProtocol::kWireGuard : VpnProtocol::kOpenVpn;
}

// The channel error's code, or "unexpected_error" for any other failure.
std::string DisconnectFailureCode(const std::exception_ptr& failure) {
  return ChannelErrorCodeOf(failure).value_or("unexpected_error");
}

bool IsChannelErrorWithCode(const std::exception_ptr& failure, std::string_view code) {
  return ChannelErrorCodeOf(failure) == code;
}

}  // namespace

QCoro::Task<> AppController::DisconnectBranch(VpnOperationId operation) {
  location_change_destination_protocol_.reset();
  std::exception_ptr failure;
  bool marked = false;
  try {
    co_await DisconnectActiveTunnel();
    marked = MarkNativeDisconnected(operation);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure || !marked) {
    const std::optional<VpnProtocol> protocol =
        active_protocol_ ? active_protocol_ : retained_protocol_;
    const ReconciliationScope scope{.expected_session_epoch = std::nullopt,
                                    .operation_id = operation};
    co_await RestoreNetworkStateAfterFailedDisconnect(protocol, scope);
    if (IsChannelErrorWithCode(failure, "openvpn_cleanup_failed") && machine_.Accepts(operation) &&
        RequiresExplicitDisconnect() && !RuntimeOwnedByAnotherUser()) {
      message_ = kOpenVpnCleanupUnconfirmedText;
    }
  }
  if (machine_.Accepts(operation)) Notify();
}

QCoro::Task<> AppController::DisconnectActiveTunnel() {
  IgnoreConnectivityEvents(kIgnoreConnectivityWhileDisconnecting);
  if (tunnel_state_unconfirmed_) {
    // Nothing tells which tunnel is up: both are taken down before the first failure is told.
    std::exception_ptr first_failure;
    for (const VpnProtocol protocol : {VpnProtocol::kWireGuard, VpnProtocol::kOpenVpn}) {
      try {
        co_await DisconnectProtocol(protocol);
      } catch (...) {
        if (!first_failure) first_failure = std::current_exception();
      }
    }
    if (first_failure) std::rethrow_exception(first_failure);
    co_return;
  }

  const VpnProtocol protocol =
      active_protocol_.value_or(retained_protocol_.value_or(VpnProtocol::kWireGuard));
  co_await DisconnectProtocol(protocol);

  std::vector<QCoro::Task<std::optional<bool>>> reads;
  reads.push_back(ReadNativeState<bool>([this] { return wireguard_.IsNetworkProtectionActive(); },
                                        std::nullopt));
  reads.push_back(
      ReadNativeState<bool>([this] { return openvpn_.IsNetworkProtectionActive(); }, std::nullopt));
  const std::vector<std::optional<bool>> protections = co_await WhenAll(std::move(reads));
  const std::optional<bool> wireguard_protected = protections[0];
  const std::optional<bool> openvpn_protected = protections[1];

  if (wireguard_protected == true) {
    co_await DisconnectProtocol(VpnProtocol::kWireGuard);
  } else if (openvpn_protected == true) {
    co_await DisconnectProtocol(VpnProtocol::kOpenVpn);
  } else {
    // An unreadable protection of the other protocol may still hold: only a definite "off" spares
    // it.
    const VpnProtocol other = OtherProtocol(protocol);
    const std::optional<bool> other_protected =
        other == VpnProtocol::kWireGuard ? wireguard_protected : openvpn_protected;
    if (!other_protected) co_await DisconnectProtocol(other);
  }
}

QCoro::Task<> AppController::DisconnectProtocol(VpnProtocol protocol) {
  const char* area = ProtocolTraceArea(protocol);
  DiagnosticLog::Record(area, "disconnect_started");
  std::exception_ptr failure;
  try {
    if (protocol == VpnProtocol::kOpenVpn) {
      co_await openvpn_.Disconnect();
    } else {
      co_await wireguard_.Disconnect();
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) {
    if (retained_protocol_ == protocol) retained_protocol_.reset();
    DiagnosticLog::Record(area, "disconnect_acknowledged");
    co_return;
  }
  if (co_await RecoverNativeDisconnection(protocol)) {
    DiagnosticLog::Record(area, "disconnect_state_recovered");
    co_return;
  }
  DiagnosticLog::Record(area, "disconnect_failed", {.code = DisconnectFailureCode(failure)});
  std::rethrow_exception(failure);
}

QCoro::Task<bool> AppController::RecoverNativeDisconnection(VpnProtocol protocol) {
  TunnelBridge& bridge = protocol == VpnProtocol::kOpenVpn ? static_cast<TunnelBridge&>(openvpn_)
                                                           : static_cast<TunnelBridge&>(wireguard_);
  for (int attempt = 1; attempt <= kDisconnectConfirmationAttempts; ++attempt) {
    // A failed read never counts as "down".
    const std::optional<bool> connected =
        co_await ReadNativeState<bool>([&bridge] { return bridge.IsConnected(); }, std::nullopt);
    const std::optional<bool> protected_now = co_await ReadNativeState<bool>(
        [&bridge] { return bridge.IsNetworkProtectionActive(); }, std::nullopt);
    if (connected == false && protected_now == false) {
      if (retained_protocol_ == protocol) retained_protocol_.reset();
      co_return true;
    }
    if (attempt < kDisconnectConfirmationAttempts) {
      co_await timers_.Sleep(kDisconnectConfirmationDelay);
    }
  }
  co_return false;
}

}  // namespace kivovpn::app
