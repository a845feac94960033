// The steps of the roads not built into the controller yet: each does nothing, so the start-up and
// the verification that call them run to their end.
#include "app/core/app_controller.h"

namespace kivovpn::app {

QCoro::Task<> AppController::ValidateSavedToken(int64_t) { co_return; }
QCoro::Task<> AppController::RecoverSavedSessionWithoutAutoConnect() { co_return; }
void AppController::ScheduleSavedSessionVerificationRetry() {}
void AppController::CancelSavedSessionVerificationRetry() {}
void AppController::StartHealthTimer() {}
void AppController::CancelAutomaticReconnect() {}
QCoro::Task<> AppController::ExpireLocalSession() {
  ++pending_step_calls_["ExpireLocalSession"];
  co_return;
}
void AppController::FinishDiagnosticOperation(VpnOperationId) {}
QCoro::Task<> AppController::OnConnectivityEvent(WindowsConnectivityEvent) { co_return; }

}  // namespace kivovpn::app
