// The glue between the application core and its diagnostics: binds the report queue to the
// signed-in account, turns the core's failures and the engines' trace events into incidents and
// timeline events, collects the checks snapshot, runs the user's and the complete diagnostic, and
// serves the diagnostic page's views. Everything runs on the UI thread; every wait re-checks the
// run id, the session epoch and the signed-in user before it changes anything.
#pragma once

#include <QCoro/QCoroTask>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/account/windows_update_models.h"
#include "app/diagnostics/bridge/diagnostics_bridge.h"
#include "app/diagnostics/queue/diagnostics_controller.h"
#include "app/diagnostics/runs/diagnostic_incidents.h"
#include "app/diagnostics/runs/diagnostic_views.h"
#include "app/model/connection_state_machine.h"
#include "app/model/models.h"
#include "app/runtime/clock.h"
#include "app/runtime/completion.h"
#include "app/runtime/timer_service.h"
#include "windows/runner/platform/core/secret_bytes.h"

namespace kivovpn::app {

// What the diagnostics read of the application core and the native side.
class AppDiagnosticsHost {
 public:
  virtual ~AppDiagnosticsHost() = default;
  virtual int64_t SessionEpoch() const = 0;
  // The signed-in profile's user id, none without a profile.
  virtual std::optional<std::string> ProfileUserId() const = 0;
  virtual bool IsSigningOut() const = 0;
  virtual bool IsBusy() const = 0;
  // An automatic reconnect runs, or a location change followed that did not end blocked.
  virtual bool DiagnosticHeldBack() const = 0;
  virtual VpnStatus Status() const = 0;
  virtual std::string ProtocolWord() const = 0;
  virtual bool KillSwitch() const = 0;
  // The session's bearer token from the secure store, none when there is none.
  virtual QCoro::Task<std::optional<platform::SecretBytes>> ReadToken() = 0;
  virtual QCoro::Task<WindowsUpdateEnvironment> GetEnvironment() = 0;
  // The account service's locations: the API reachability probe.
  virtual QCoro::Task<> ProbeApi() = 0;
  virtual bool RuntimeOwnedByAnotherUser() const = 0;
  // The repair as a connection command: every tunnel taken down, then the native side asked at
  // once whether tunnels and protections are gone (CleanupConfirmed); what was not confirmed has
  // its network state restored. True when the cleanup was confirmed.
  virtual QCoro::Task<bool> RunCleanupRepair() = 0;
  // The core's listeners.
  virtual void NotifyChanged() = 0;
};

class AppDiagnostics {
 public:
  // The whole native snapshot: the bridge polls 8 s with broker calls of up to 1 s.
  static constexpr std::chrono::milliseconds kNativeSnapshotBound{9500};
  static constexpr std::chrono::milliseconds kEnvironmentBound{3000};
  static constexpr std::chrono::milliseconds kApplicationTraceBound{3000};
  static constexpr std::chrono::milliseconds kLocalDiagnosticsBound{5000};

  AppDiagnostics(AppDiagnosticsHost& host, DiagnosticsController& diagnostics,
                 DiagnosticsBridge& bridge, TimerService& timers, const Clock& clock);
  AppDiagnostics(const AppDiagnostics&) = delete;
  AppDiagnostics& operator=(const AppDiagnostics&) = delete;

  // ---- Session and incidents ----
  void BindDiagnosticSession();
  void SuspendDiagnostics(bool purge_previous);
  QCoro::Task<> ResumeDiagnostics();
  QCoro::Task<> LoadDiagnosticEnvironment();
  // A connection command ended (the runner checked it is still the current one).
  void FinishDiagnosticOperation(const FinishedCommand& command);
  void EmitDiagnosticFailure(std::string_view code, std::string_view operation,
                             std::string_view stage, std::optional<int64_t> http_status);
  void EmitDiagnosticError(const DiagnosticError& error);
  // A trace event: an engine's goes on the timeline; the running command's failure is answered
  // for the command to keep.
  std::optional<DiagnosticError> ObserveDiagnosticEvent(
      std::string_view area, std::string_view event, std::optional<std::string_view> code,
      std::optional<std::string_view> command_operation);
  void OnDiagnosticsChanged();
  // Every connection command makes a running diagnostic drop its results.
  void AdvanceRunId() { ++run_id_; }
  // The snapshot provider of the diagnostics controller.
  QCoro::Task<Json> CollectDiagnosticSnapshot();

  // ---- Runs and actions ----
  QCoro::Task<> RunCompleteDiagnostic();
  QCoro::Task<> RunUserDiagnostic();
  // After the user confirmed it: the repair, then a new user diagnostic that records it.
  QCoro::Task<> RepairDiagnosticCleanup();
  QCoro::Task<std::string> CollectLocalDiagnosticExport();
  QCoro::Task<bool> SetDiagnosticAutomaticConsent(bool enabled);
  QCoro::Task<> CancelDiagnostic(std::string report_id);
  QCoro::Task<bool> RetryDiagnostic(std::string report_id);

  // ---- Views ----
  bool CanRunDiagnostic() const;
  // Offered only when the last run found a runtime of this user whose cleanup may be repaired.
  bool CanRepairDiagnosticCleanup() const;
  std::vector<DiagnosticCheckView> Checks() const;
  std::vector<DiagnosticDeliveryView> Deliveries() const;
  std::optional<int64_t> DeliveryHttpStatus() const;
  std::optional<std::string> DeliveryCode() const;
  std::optional<std::string> DeliveryError() const;
  // The report as the user may read it before it leaves: its JSON indented by two spaces.
  std::optional<std::string> Preview() const;
  std::string LocalExport() const;
  // How long ago the checks shown were measured, on the injected clock; none without checks.
  std::optional<int64_t> ChecksElapsedMs() const;

  bool user_diagnostic_running() const { return user_diagnostic_running_; }
  bool complete_diagnostic_running() const { return complete_diagnostic_running_; }
  bool complete_diagnostic_collecting() const { return complete_diagnostic_collecting_; }
  bool cleanup_repair_running() const { return cleanup_repair_running_; }
  const std::optional<std::string>& notice() const { return notice_; }
  int64_t run_id() const { return run_id_; }
  const std::optional<Json>& result() const { return result_; }
  const std::optional<FrozenDiagnosticReport>& report() const { return report_; }
  const std::optional<Json>& support() const { return support_; }

 private:
  struct SharedExport {
    Completion done;
    std::string text;
  };
  QCoro::Task<> CollectInto(std::shared_ptr<SharedExport> shared);
  QCoro::Task<std::string> CollectCompleteDiagnosticExport();
  // The support bundle: the application's trace and the desktop client's local snapshot, collected
  // at once, joined on one timeline and checked.
  QCoro::Task<Json> CollectCompleteSupport(std::string report_status);
  QCoro::Task<> RunComplete();
  QCoro::Task<std::optional<platform::SecretBytes>> SessionToken(int64_t epoch,
                                                                 std::string user_id);
  void Notify();

  AppDiagnosticsHost& host_;
  DiagnosticsController& diagnostics_;
  DiagnosticsBridge& bridge_;
  TimerService& timers_;
  const Clock& clock_;

  bool user_diagnostic_running_ = false;
  bool cleanup_repair_running_ = false;
  bool complete_diagnostic_collecting_ = false;
  bool complete_diagnostic_running_ = false;
  std::optional<std::string> notice_;
  int64_t run_id_ = 0;
  std::optional<Json> result_;
  // When the checks of `result_` were measured (monotonic milliseconds).
  std::optional<int64_t> checks_measured_at_;
  std::optional<FrozenDiagnosticReport> report_;
  std::optional<Json> support_;
  std::shared_ptr<SharedExport> export_;
  std::optional<LocalDiagnosticFailure> api_failure_;
  std::optional<LocalDiagnosticFailure> native_failure_;
};

inline constexpr char kDiagnosticIncomplete[] = "Le diagnostic est incomplet. Réessayez.";

}  // namespace kivovpn::app
