// The controller's side of the diagnostics: the report queue and the runs made on the controller,
// the live trace observer, and the points where the core tells them what happened.
#include <QThread>
#include <utility>

#include "app/core/app_controller.h"
#include "app/core/controller_diagnostics_host.h"
#include "app/diagnostics/bridge/diagnostics_bridge.h"
#include "app/diagnostics/queue/diagnostics_controller.h"
#include "app/diagnostics/runs/app_diagnostics.h"
#include "app/runtime/detach.h"
#include "app/runtime/diagnostic_log.h"

namespace kivovpn::app {
namespace {

constexpr char kArea[] = "diagnostics";

}  // namespace

// AppDiagnostics takes the host, the queue and the bridge by reference, so all three are made
// before it. The snapshot provider points the other way: it reads app_diagnostics_ when called, so
// the queue must not ask for a snapshot until that member is set.
void AppController::StartDiagnostics(ChannelClient& channels) {
  diagnostics_bridge_ = std::make_unique<DiagnosticsBridge>(channels, timers_, clock_);
  diagnostics_ = std::make_unique<DiagnosticsController>(DiagnosticsController::Services{
      .client = api_,
      .channels = channels,
      .clock = clock_,
      .timers = timers_,
      .snapshot_provider = [this] { return app_diagnostics_->CollectDiagnosticSnapshot(); }});
  diagnostics_host_ = std::make_unique<ControllerDiagnosticsHost>(*this);
  app_diagnostics_ = std::make_unique<AppDiagnostics>(*diagnostics_host_, *diagnostics_,
                                                      *diagnostics_bridge_, timers_, clock_);
  // Added only now because the callback dereferences app_diagnostics_.
  diagnostics_->AddListener([this] { app_diagnostics_->OnDiagnosticsChanged(); });
  // Observation starts last, once everything the callback reaches exists. The callback holds this,
  // so it must be stopped before the controller goes away.
  stop_trace_observer_ = DiagnosticLog::Observe(
      [this](std::string_view area, std::string_view event, std::optional<std::string_view> code) {
        OnDiagnosticTraceEvent(area, event, code);
      });
}

void AppController::OnDiagnosticTraceEvent(std::string_view area, std::string_view event,
                                           std::optional<std::string_view> code) {
  // Lines recorded by worker threads are not the engines' events: the state stays on this thread.
  if (QThread::currentThread() != thread()) return;
  // A name left over from an earlier command is withheld when none is running.
  const std::optional<std::string_view> command_operation =
      IsCommandRunning() ? std::optional<std::string_view>(operation_name_) : std::nullopt;
  std::optional<DiagnosticError> error =
      app_diagnostics_->ObserveDiagnosticEvent(area, event, code, command_operation);
  // An empty result keeps the error already noted, and a later one replaces it. Errors seen
  // outside a command are not held over for the next.
  if (error && IsCommandRunning()) last_diagnostic_error_ = std::move(error);
}

void AppController::FinishDiagnosticOperation(VpnOperationId operation) {
  // A late finish is ignored: if operation 7 ends while 8 is the running command, nothing is
  // reported for 7.
  if (!running_command_ || running_command_operation_ != operation) return;
  FinishedCommand command;
  command.status = machine_.status();
  command.operation = operation_name_;
  command.error = last_diagnostic_error_;
  command.runtime_owned_by_another_user = RuntimeOwnedByAnotherUser();
  command.cleanup_repair_running = app_diagnostics_->cleanup_repair_running();
  command.reconnect_scheduled = reconnect_timer_.has_value();
  command.reconnect_attempts = reconnect_attempts_;
  app_diagnostics_->FinishDiagnosticOperation(command);
}

void AppController::ResumeDiagnosticsDelivery() {
  // Detached, so the caller goes on without waiting for the delivery.
  Detach(kArea, app_diagnostics_->ResumeDiagnostics());
}

void AppController::ReportDiagnosticFailure(const std::string& code, const std::string& operation,
                                            const std::string& stage,
                                            std::optional<int64_t> http_status) {
  app_diagnostics_->EmitDiagnosticFailure(code, operation, stage, http_status);
  // The callback is optional; the diagnostics have already been given the failure by then.
  if (emit_diagnostic_failure_) emit_diagnostic_failure_(code, operation, stage, http_status);
}

}  // namespace kivovpn::app
