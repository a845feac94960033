// The diagnostics as QML reads and calls them: the views of the diagnostic runs and the report
// queue, and their operations guarded like every other QML call.
#include <optional>
#include <string>
#include <vector>

#include "app/core/app_controller.h"
#include "app/core/qml_operation.h"
#include "app/core/qml_types.h"
#include "app/diagnostics/queue/diagnostics_controller.h"
#include "app/diagnostics/runs/app_diagnostics.h"

namespace kivovpn::app {
namespace {

// The area every operation below hands to QmlOperation, so a failure of any diagnostic call is
// logged under this one word.
constexpr char kDiagnosticsArea[] = "diagnostics";

// None becomes a null QString, which QML reads as an empty string. A page therefore cannot tell a
// missing notice, error or code from an empty one, and tests for emptiness.
QString Text(const std::optional<std::string>& text) {
  return text ? QString::fromStdString(*text) : QString();
}

// Picks the qml::ToQml overload by the view's type, so a new kind of view needs its own overload
// before it can be listed here. The order is kept, and the list is a fresh copy on each read:
// changing it in QML changes nothing in the diagnostics. No views give an empty list.
template <typename View>
QVariantList Records(const std::vector<View>& views) {
  QVariantList list;
  list.reserve(static_cast<qsizetype>(views.size()));
  for (const View& view : views) list.push_back(QVariant::fromValue(qml::ToQml(view)));
  return list;
}

}  // namespace

bool AppController::userDiagnosticRunningValue() const {
  return app_diagnostics_->user_diagnostic_running();
}
bool AppController::cleanupRepairRunningValue() const {
  return app_diagnostics_->cleanup_repair_running();
}
bool AppController::completeDiagnosticCollectingValue() const {
  return app_diagnostics_->complete_diagnostic_collecting();
}
bool AppController::completeDiagnosticRunningValue() const {
  return app_diagnostics_->complete_diagnostic_running();
}
QString AppController::diagnosticNoticeText() const { return Text(app_diagnostics_->notice()); }
bool AppController::canRunDiagnosticValue() const { return app_diagnostics_->CanRunDiagnostic(); }
bool AppController::canRepairDiagnosticCleanupValue() const {
  return app_diagnostics_->CanRepairDiagnosticCleanup();
}
QVariantList AppController::diagnosticChecksValue() const {
  return Records(app_diagnostics_->Checks());
}
QVariantList AppController::diagnosticDeliveriesValue() const {
  return Records(app_diagnostics_->Deliveries());
}
QString AppController::diagnosticDeliveryErrorText() const {
  return Text(app_diagnostics_->DeliveryError());
}
QString AppController::diagnosticDeliveryCodeText() const {
  return Text(app_diagnostics_->DeliveryCode());
}
// A QVariant rather than a number, so that a delivery without an HTTP status reads as undefined in
// QML instead of as status 0.
QVariant AppController::diagnosticDeliveryHttpStatusValue() const {
  const std::optional<int64_t> status = app_diagnostics_->DeliveryHttpStatus();
  return status ? QVariant::fromValue(static_cast<qint64>(*status)) : QVariant();
}
QString AppController::diagnosticPreviewText() const { return Text(app_diagnostics_->Preview()); }
QString AppController::diagnosticLocalExportText() const {
  return QString::fromStdString(app_diagnostics_->LocalExport());
}
bool AppController::diagnosticAutomaticConsentValue() const {
  return diagnostics_->automatic_reports_enabled();
}
// Both halves are required: an account without a token provider, or a provider without an account,
// counts as not bound.
bool AppController::diagnosticSessionBoundValue() const {
  return diagnostics_->account_id().has_value() && diagnostics_->HasTokenProvider();
}

// Uses the QmlOperation form without a value: `then` receives undefined after success and after
// failure alike, so a page learns how the run went from the properties above, not from the awaited
// result.
QCoro::QmlTask AppController::runCompleteDiagnostic() {
  return QmlOperation(*this, kDiagnosticsArea, app_diagnostics_->RunCompleteDiagnostic());
}
QCoro::QmlTask AppController::runUserDiagnostic() {
  return QmlOperation(*this, kDiagnosticsArea, app_diagnostics_->RunUserDiagnostic());
}
QCoro::QmlTask AppController::repairDiagnosticCleanup() {
  return QmlOperation(*this, kDiagnosticsArea, app_diagnostics_->RepairDiagnosticCleanup());
}
// The lambda is needed because the task yields a std::string, which QML does not read as text. It
// converts the failure value as well, so a failed collection arrives as an empty string.
QCoro::QmlTask AppController::collectLocalDiagnosticExport() {
  return QmlOperation(*this, kDiagnosticsArea, app_diagnostics_->CollectLocalDiagnosticExport(),
                      std::string(), [](const std::string& text) {
                        return QVariant(QString::fromStdString(text));
                      });
}
// A failure while changing the consent gives QML false, the same answer as a task that itself ends
// with false.
QCoro::QmlTask AppController::setDiagnosticAutomaticConsent(bool enabled) {
  return QmlOperation(*this, kDiagnosticsArea,
                      app_diagnostics_->SetDiagnosticAutomaticConsent(enabled), false);
}
QCoro::QmlTask AppController::cancelDiagnostic(const QString& report_id) {
  return QmlOperation(*this, kDiagnosticsArea,
                      app_diagnostics_->CancelDiagnostic(report_id.toStdString()));
}
// Unlike the cancellation, this yields a bool: false when the retry throws, otherwise what the
// task returned.
QCoro::QmlTask AppController::retryDiagnostic(const QString& report_id) {
  return QmlOperation(*this, kDiagnosticsArea,
                      app_diagnostics_->RetryDiagnostic(report_id.toStdString()), false);
}

}  // namespace kivovpn::app
