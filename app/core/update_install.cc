// The install of a prepared update: refused while the VPN is busy; before the package is launched
// every tunnel goes down as one disconnect command; once launched the program quits. When the
// quit fails the install stays in force (no command, no second install) but the launch is
// recorded, so the exit confirmation still lets the user close the program as told.
#include <exception>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "app/account/windows_update_failure.h"
#include "app/core/app_controller.h"
#include "app/core/controller_texts.h"
#include "app/runtime/when_all.h"

namespace kivovpn::app {

QCoro::Task<> AppController::InstallPreparedUpdate() {
  if (!CanInstallUpdate()) {
    update_message_ = kFinishVpnOperationBeforeUpdateText;
    Notify();
    co_return;
  }
  update_installing_ = true;
  update_message_.reset();
  CancelAutomaticReconnect();
  location_change_destination_protocol_.reset();
  Notify();

  bool launched = false;
  std::exception_ptr failure;
  try {
    launched = co_await updates_.InstallPreparedUpdate([this] { return PreinstallHook(); });
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    update_installing_ = false;
    Notify();
    std::rethrow_exception(failure);
  }

  if (launched) {
    update_launched_ = true;
    bool quit_failed = false;
    try {
      co_await window_.Quit();
    } catch (...) {
      quit_failed = true;
    }
    if (quit_failed) {
      const std::optional<WindowsUpdateEnvironment>& environment = updates_.environment();
      const bool portable =
          environment && environment->installation_mode == WindowsInstallationMode::kPortable;
      update_message_ = portable ? kCloseToFinishPortableUpdateText : kCloseForInstallerText;
    }
  } else {
    update_installing_ = false;
  }
  Notify();
}

QCoro::Task<> AppController::PreinstallHook() {
  // A refused command, or one that joined a command already running, never runs this body.
  const auto body_ran = std::make_shared<bool>(false);
  const Completion command = RunConnectionCommand(
      [this, body_ran](VpnOperationId operation) {
        *body_ran = true;
        return PreinstallDisconnect(operation);
      },
      VpnStatus::kDisconnecting, DuringUpdate::kAllowed);
  try {
    co_await command.Wait();
  } catch (...) {
    if (*body_ran) throw;
  }
  if (!*body_ran) throw WindowsUpdateFailure("update_busy");
}

QCoro::Task<> AppController::PreinstallDisconnect(VpnOperationId operation) {
  bool confirmed = false;
  try {
    co_await DisconnectActiveTunnel();
    std::vector<QCoro::Task<std::optional<bool>>> reads;
    reads.push_back(ReadNativeConnected(VpnProtocol::kWireGuard));
    reads.push_back(ReadNativeConnected(VpnProtocol::kOpenVpn));
    reads.push_back(NativeProtectionActive(VpnProtocol::kWireGuard));
    reads.push_back(NativeProtectionActive(VpnProtocol::kOpenVpn));
    const std::vector<std::optional<bool>> answers = co_await WhenAll(std::move(reads));
    bool all_down = true;
    for (const std::optional<bool>& answer : answers) all_down = all_down && answer == false;
    confirmed = all_down && MarkNativeDisconnected(operation);
  } catch (...) {
    confirmed = false;
  }
  if (confirmed) co_return;
  const std::optional<VpnProtocol> protocol =
      active_protocol_ ? active_protocol_ : retained_protocol_;
  const ReconciliationScope scope{.expected_session_epoch = std::nullopt,
                                  .operation_id = operation};
  co_await RestoreNetworkStateAfterFailedDisconnect(protocol, scope);
  throw WindowsUpdateFailure("update_vpn_cleanup_failed");
}

}  // namespace kivovpn::app
