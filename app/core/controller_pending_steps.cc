// The steps of the roads not built into the controller yet: each does nothing, so the start-up and
// the verification that call them run to their end.
#include "app/core/app_controller.h"

namespace kivovpn::app {

QCoro::Task<> AppController::RunStartupReconnectCommand(VpnProtocol) { co_return; }
QCoro::Task<> AppController::QuickConnect() { co_return; }
QCoro::Task<> AppController::RefreshLocations(std::optional<std::string>) { co_return; }
QCoro::Task<> AppController::ValidateSavedToken(int64_t) { co_return; }
QCoro::Task<> AppController::RecoverSavedSessionWithoutAutoConnect() { co_return; }
QCoro::Task<> AppController::RefreshDevices() { co_return; }
QCoro::Task<> AppController::ResumeLocationMigration() { co_return; }
void AppController::ScheduleSavedSessionVerificationRetry() {}
void AppController::CancelSavedSessionVerificationRetry() {}
void AppController::StartHealthTimer() {}
void AppController::CancelAutomaticReconnect() {}
QCoro::Task<> AppController::OnConnectivityEvent(WindowsConnectivityEvent) { co_return; }

}  // namespace kivovpn::app
