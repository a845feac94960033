// The steps of the roads not built into the controller yet: each does nothing, so the start-up and
// the verification that call them run to their end.
#include "app/core/app_controller.h"

namespace kivovpn::app {

void AppController::FinishDiagnosticOperation(VpnOperationId) {}
void AppController::ResumeDiagnosticsDelivery() {}

}  // namespace kivovpn::app
