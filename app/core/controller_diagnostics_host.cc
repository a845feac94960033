/*
 * Answers the diagnostic runs from the controller's live state and carries out the one action they
 * may ask of it, the clean-up repair. The plain queries read the controller afresh at each call
 * and keep no copy. The repair runs as a connection command: it disconnects, asks both native
 * tunnels what remains, and then either marks the controller disconnected or restores the network
 * state. The controller is held by reference and must outlive this object.
 */
#include "app/core/controller_diagnostics_host.h"

#include <memory>
#include <utility>

#include "app/core/app_controller.h"
#include "app/diagnostics/runs/cleanup_confirmation.h"

namespace kivovpn::app {

int64_t ControllerDiagnosticsHost::SessionEpoch() const { return controller_.session_epoch_; }

std::optional<std::string> ControllerDiagnosticsHost::ProfileUserId() const {
  return controller_.SignedInUserId();
}

bool ControllerDiagnosticsHost::IsSigningOut() const { return controller_.signing_out_; }

bool ControllerDiagnosticsHost::IsBusy() const { return controller_.IsBusy(); }

bool ControllerDiagnosticsHost::DiagnosticHeldBack() const {
  return controller_.automatic_reconnect_running_ || controller_.LocationMigrationActive();
}

VpnStatus ControllerDiagnosticsHost::Status() const { return controller_.machine_.status(); }

std::string ControllerDiagnosticsHost::ProtocolWord() const {
  std::optional<VpnProtocol> protocol = controller_.machine_.status() == VpnStatus::kConnected
                                            ? controller_.active_protocol_
                                            : std::nullopt;
  // The active protocol counts only while connected; after it come the retained one and the
  // connection's own. With status kDisconnected, nothing retained and a connection protocol of
  // kWireGuard, the word is "wireguard" whatever active_protocol_ holds.
  if (!protocol) protocol = controller_.retained_protocol_;
  if (!protocol) protocol = controller_.connection_protocol_;
  return *protocol == VpnProtocol::kOpenVpn ? "openvpn" : "wireguard";
}

bool ControllerDiagnosticsHost::KillSwitch() const { return controller_.security_.kill_switch; }

QCoro::Task<std::optional<platform::SecretBytes>> ControllerDiagnosticsHost::ReadToken() {
  std::optional<platform::SecretBytes> token = co_await controller_.ReadTokenOrNone();
  co_return token;
}

QCoro::Task<WindowsUpdateEnvironment> ControllerDiagnosticsHost::GetEnvironment() {
  WindowsUpdateEnvironment environment = co_await controller_.update_bridge_.GetEnvironment();
  co_return environment;
}

// The locations themselves are dropped: completing is the answer, and a failure reaches the
// awaiting caller as an exception.
QCoro::Task<> ControllerDiagnosticsHost::ProbeApi() { co_await controller_.api_.Locations(); }

bool ControllerDiagnosticsHost::RuntimeOwnedByAnotherUser() const {
  return controller_.RuntimeOwnedByAnotherUser();
}

QCoro::Task<bool> ControllerDiagnosticsHost::RunCleanupRepair() {
  AppController& c = controller_;
  std::optional<VpnProtocol> protocol =
      c.machine_.status() == VpnStatus::kConnected ? c.active_protocol_ : std::nullopt;
  // Same order as ProtocolWord, but settled before the command starts, so the restore does not
  // depend on what the disconnect leaves in these fields.
  if (!protocol) protocol = c.retained_protocol_;
  if (!protocol) protocol = c.connection_protocol_;
  // Shared by the command's body and this coroutine. It stays false unless MarkNativeDisconnected
  // returns true.
  const auto confirmed = std::make_shared<bool>(false);
  const VpnStatus target = c.machine_.status() == VpnStatus::kDisconnected
                               ? VpnStatus::kPreparing
                               : VpnStatus::kDisconnecting;
  const Completion command = c.RunConnectionCommand(
      [&c, confirmed, protocol](VpnOperationId operation) -> QCoro::Task<> {
        const AppController::ReconciliationScope scope{.expected_session_epoch = std::nullopt,
                                                       .operation_id = operation};
        // A catch block cannot contain co_await, so the handlers only note that a restore is due
        // and it is awaited after them.
        bool restore = false;
        try {
          c.machine_.Transition(operation, VpnStatus::kDisconnecting);
          // Cancelled before the teardown, so that a scheduled reconnect does not bring a tunnel
          // up during it.
          c.CancelAutomaticReconnect();
          co_await c.DisconnectActiveTunnel();
          // The four questions run side by side; a failed one answers none.
          QCoro::Task<std::optional<bool>> wireguard_up =
              c.ReadNativeConnected(VpnProtocol::kWireGuard);
          QCoro::Task<std::optional<bool>> openvpn_up =
              c.ReadNativeConnected(VpnProtocol::kOpenVpn);
          QCoro::Task<std::optional<NetworkProtectionStatus>> wireguard_protection =
              c.ReadNativeState<NetworkProtectionStatus>(
                  [&c] { return c.wireguard_.NetworkProtectionStatus(); }, std::nullopt);
          QCoro::Task<std::optional<NetworkProtectionStatus>> openvpn_protection =
              c.ReadNativeState<NetworkProtectionStatus>(
                  [&c] { return c.openvpn_.NetworkProtectionStatus(); }, std::nullopt);
          QCoro::Task<bool> confirming =
              CleanupConfirmed(std::move(wireguard_up), std::move(openvpn_up),
                               std::move(wireguard_protection), std::move(openvpn_protection));
          const bool all_gone = co_await std::move(confirming);
          // Another operation may have taken over during the awaits. This one then leaves the
          // state alone, neither marking nor restoring, and the repair reports false.
          if (!c.machine_.Accepts(operation)) co_return;
          if (all_gone) {
            *confirmed = c.MarkNativeDisconnected(operation);
          } else {
            restore = true;
          }
        } catch (...) {
          *confirmed = false;
          restore = true;
        }
        if (restore) co_await c.RestoreNetworkStateAfterFailedDisconnect(protocol, scope);
      },
      target);
  co_await command.Wait();
  // Read only after the wait, when the body has had its chance to set it.
  const bool result = *confirmed;
  co_return result;
}

void ControllerDiagnosticsHost::NotifyChanged() { controller_.NotifyDiagnostics(); }

}  // namespace kivovpn::app
