// The steps of the roads not built into the controller yet: each does nothing, so the start-up and
// the verification that call them run to their end.
#include "app/core/app_controller.h"

namespace kivovpn::app {

QCoro::Task<> AppController::RefreshLocations(std::optional<std::string>) {
  ++pending_step_calls_["RefreshLocations"];
  co_return;
}
QCoro::Task<> AppController::ValidateSavedToken(int64_t) { co_return; }
QCoro::Task<> AppController::RecoverSavedSessionWithoutAutoConnect() { co_return; }
QCoro::Task<> AppController::RefreshDevices() {
  ++pending_step_calls_["RefreshDevices"];
  if (on_refresh_devices_) on_refresh_devices_();
  co_return;
}
QCoro::Task<> AppController::ResumeLocationMigration() { co_return; }
void AppController::ScheduleSavedSessionVerificationRetry() {}
void AppController::CancelSavedSessionVerificationRetry() {}
void AppController::StartHealthTimer() {}
void AppController::CancelAutomaticReconnect() {}
QCoro::Task<> AppController::ExpireLocalSession() {
  ++pending_step_calls_["ExpireLocalSession"];
  co_return;
}
// Until the subscription check is built, the connection goes on.
QCoro::Task<bool> AppController::CheckSubscriptionBeforeConnection(platform::SecretBytes,
                                                                   std::string) {
  co_return true;
}
QCoro::Task<> AppController::FinishAbandonedSubscriptionPreflight(VpnOperationId) { co_return; }
QCoro::Task<bool> AppController::EnsureSelectedLocationMatchesDevice(VpnOperationId) {
  co_return false;
}
void AppController::SetSubscriptionRequiredIssue() {
  enrollment_issue_ = EnrollmentIssueCard(DeviceEnrollmentIssueKind::kSubscriptionRequired);
}
void AppController::FinishDiagnosticOperation(VpnOperationId) {}
QCoro::Task<> AppController::OnConnectivityEvent(WindowsConnectivityEvent) { co_return; }
void AppController::ClearLocationMigrationState() {}
void AppController::CancelLocationMigrationPolling() {}

}  // namespace kivovpn::app
