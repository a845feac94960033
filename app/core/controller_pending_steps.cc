// The steps of the roads not built into the controller yet: each does nothing, so the start-up and
// the verification that call them run to their end.
#include "app/core/app_controller.h"

namespace kivovpn::app {

void AppController::StartHealthTimer() {}
void AppController::CancelAutomaticReconnect() {}
void AppController::FinishDiagnosticOperation(VpnOperationId) {}
QCoro::Task<> AppController::OnConnectivityEvent(WindowsConnectivityEvent) { co_return; }

}  // namespace kivovpn::app
