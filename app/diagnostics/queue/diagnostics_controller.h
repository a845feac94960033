// The diagnostic reports of the signed-in account and their delivery: a mirror of the desktop
// client's report queue, bound to the session by a generation, and the one delivery pass that
// sends due reports to the account service one at a time under the consent, attempt, hourly,
// server-wait and back-off rules. Everything runs on the UI thread.
#pragma once

#include <QCoro/QCoroTask>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/account/api_client.h"
#include "app/account/diagnostic_request_cancellation.h"
#include "app/diagnostics/queue/diagnostics_store.h"
#include "app/diagnostics/queue/diagnostics_store_state.h"
#include "app/model/report/diagnostic_error.h"
#include "app/model/report/diagnostic_event.h"
#include "app/model/report/diagnostic_receipt.h"
#include "app/model/report/diagnostics_failure.h"
#include "app/model/report/frozen_diagnostic_report.h"
#include "app/runtime/channel_client.h"
#include "app/runtime/clock.h"
#include "app/runtime/completion.h"
#include "app/runtime/random_source.h"
#include "app/runtime/timer_service.h"
#include "windows/runner/platform/core/secret_bytes.h"

namespace kivovpn::app {

// Yields the bound session's bearer token, or none when the session has none any more.
using DiagnosticTokenProvider = std::function<QCoro::Task<std::optional<platform::SecretBytes>>()>;
// Collects the snapshot the checks read.
using DiagnosticSnapshotProvider = std::function<QCoro::Task<Json>()>;

inline constexpr size_t kMaxDiagnosticReceipts = 10;
inline constexpr size_t kMaxDiagnosticEvents = 2000;
inline constexpr size_t kMaxDiagnosticIncidents = 10;
inline constexpr int64_t kMaxIncidentOccurrences = 1000000;

// ceil(30 s × 2^min(n, 5) × (1 + 0.25 r)): the wait after a failed delivery that the service
// did not time itself, n being the report's automatic attempts before it.
std::chrono::seconds DiagnosticBackOff(int64_t automatic_attempts, double random_unit);

// Any failure as the queue records it: a DiagnosticsFailure as it is, a channel error with a
// diagnostics code as that code, anything else as `fallback`; no status, no Windows error.
DiagnosticsFailure DiagnosticsFailureOf(std::exception_ptr error, std::string_view fallback);

class DiagnosticsController {
 public:
  struct Services {
    ApiClient& client;
    ChannelClient& channels;
    const Clock& clock;
    TimerService& timers;
    // The back-off's jitter.
    RandomSource& random = SecureRandomSource();
    DiagnosticSnapshotProvider snapshot_provider = {};
  };

  explicit DiagnosticsController(Services services);
  // Cancels the timers and the send in flight; tasks still running must have ended before.
  ~DiagnosticsController();
  DiagnosticsController(const DiagnosticsController&) = delete;
  DiagnosticsController& operator=(const DiagnosticsController&) = delete;

  // Listeners run after each change a view shows; they must not throw.
  void AddListener(std::function<void()> listener);

  // Binds a new session (none for sign-out): everything the previous one had in flight is cut
  // off. The completion ends when the binding has finished; delivery then resumes.
  Completion SessionChanged(std::optional<std::string> account_id,
                            std::optional<DiagnosticTokenProvider> token_provider,
                            bool purge_previous = false);
  // Starts the delivery pass, or joins the one that runs.
  Completion ResumePending();
  // Sends the report once more at the user's request; true when a receipt for it exists once the
  // pass has finished.
  QCoro::Task<bool> Retry(std::string report_id);
  // Stops sending the report and removes it from the queue.
  QCoro::Task<> Cancel(std::string report_id);

  // The reports still to be shown: not expired, not delivered, as the pause and the user's
  // cancellations make them look.
  std::vector<QueuedDiagnosticReport> PendingReports() const;
  std::vector<DiagnosticReceipt> receipts() const { return receipts_; }
  bool automatic_reports_enabled() const { return automatic_reports_enabled_; }
  const std::optional<std::string>& account_id() const { return account_id_; }
  bool HasTokenProvider() const { return token_provider_.has_value(); }
  const std::optional<std::string>& sending_report_id() const { return sending_report_id_; }
  const std::optional<DiagnosticsFailure>& last_failure() const { return last_failure_; }
  const DiagnosticsStoreState& store_state() const { return store_state_; }
  bool auth_paused() const { return auth_paused_; }
  int64_t generation() const { return generation_; }

  // ---- What feeds the queue ----
  // Adds the event to the recent timeline (ten minutes, 2,000 entries).
  void RecordEvent(const DiagnosticEvent& event);
  // A failure the user met: on the timeline, the next manual report's error, and with consent an
  // automatic report, counted with its repeats and sent once per key and minute at most.
  void RecordTerminalError(const DiagnosticError& error, std::string protocol, std::string state);
  // Switches automatic reports; off takes effect at once, before the store has heard of it. True
  // when the store saved the new setting.
  QCoro::Task<bool> SetAutomaticConsent(bool enabled);
  // The user's full report from the snapshot (else the last checks), the recent timeline and the
  // last failure; none when it cannot be built (the reason in last_failure).
  std::optional<FrozenDiagnosticReport> PrepareManualReport(std::optional<Json> snapshot);
  // Queues and sends a manual report at once; true when the service received it.
  QCoro::Task<bool> SendPreparedReport(FrozenDiagnosticReport report);
  // Runs the checks through the snapshot provider; one run at a time, a second caller gets the
  // last result. None when the run failed or a session change overtook it.
  QCoro::Task<std::optional<Json>> RunChecks();
  // The version and environment every report carries, once they pass the report's rules.
  void UpdateEnvironment(std::string version, const Json& environment);

  const std::optional<Json>& last_snapshot() const { return last_snapshot_; }
  bool checks_running() const { return checks_running_; }
  bool consent_withdrawn() const { return consent_withdrawn_; }
  const std::optional<DiagnosticError>& last_terminal_error() const { return last_terminal_error_; }
  const std::string& app_version() const { return app_version_; }
  const Json& environment() const { return environment_; }
  size_t event_count() const { return event_window_.size(); }
  int64_t dropped_event_count() const { return dropped_event_count_; }
  size_t incident_count() const { return incidents_.size(); }

  // ---- Inner operations, shared with the reports' producers ----
  // Queues the report in the store for the session of `generation`; true once it is there.
  QCoro::Task<bool> Enqueue(FrozenDiagnosticReport report, int64_t generation);
  // Reads the store again into the mirror.
  QCoro::Task<> Reload(int64_t generation);
  bool Current(int64_t generation) const { return generation == generation_; }
  // Remembers the account a report was prepared for, which Enqueue holds it to.
  void RememberReportAccount(const FrozenDiagnosticReport& report, std::string account_id);
  void Notify();

 private:
  QCoro::Task<> Bind(int64_t generation, std::optional<std::string> account_id, bool purge_previous,
                     Completion binding);
  QCoro::Task<> RunPass(int64_t generation, uint64_t pass, Completion done);
  QCoro::Task<> Drain(int64_t generation);
  QCoro::Task<> Send(QueuedDiagnosticReport report, int64_t generation, bool automatic);
  QCoro::Task<> SendFailed(const QueuedDiagnosticReport& report, int64_t generation,
                           std::exception_ptr failure);
  QCoro::Task<> ReloadOnExpiry(int64_t generation);
  // Clears the send in flight and notifies, when the generation is still current.
  void EndSend(int64_t generation);
  void CancelTimer(std::optional<TimerId>& timer);
  bool HasReceipt(std::string_view report_id) const;
  UtcInstant Now() const;
  // Milliseconds on the session clock, which started with the controller.
  int64_t Tick() const;
  void PruneEvents(int64_t now);
  void FlushAutomaticIncidents();
  QCoro::Task<> EnqueueIncident(FrozenDiagnosticReport report, int64_t generation);
  QCoro::Task<bool> ChangeConsent(bool enabled, int64_t generation, int64_t sequence);
  QCoro::Task<std::optional<Json>> CollectChecks(int64_t generation);
  bool MayReportAutomatically() const;

  struct Incident {
    std::string key;
    DiagnosticError error;
    std::string protocol;
    std::string state;
    int64_t occurrences = 1;
  };

  ApiClient& client_;
  DiagnosticsStore store_;
  const Clock& clock_;
  TimerService& timers_;
  RandomSource& random_;
  DiagnosticSnapshotProvider snapshot_provider_;
  std::vector<std::function<void()>> listeners_;

  int64_t generation_ = 0;
  std::optional<std::string> account_id_;
  std::optional<DiagnosticTokenProvider> token_provider_;
  Completion session_binding_;
  DiagnosticsStoreState store_state_;
  bool automatic_reports_enabled_ = false;
  bool consent_withdrawn_ = false;
  std::set<std::string, std::less<>> withdrawn_accounts_;
  int64_t consent_sequence_ = 0;
  bool auth_paused_ = false;
  std::optional<Completion> drain_work_;
  uint64_t drain_pass_ = 0;
  std::optional<DiagnosticRequestCancellation> request_cancellation_;
  std::optional<std::string> sending_report_id_;
  std::optional<TimerId> drain_timer_;
  std::optional<TimerId> expiry_timer_;
  std::set<std::string, std::less<>> manual_retry_ids_;
  std::set<std::string, std::less<>> cancelled_ids_;
  // By report id: ids only, so a dropped report is not kept alive.
  std::map<std::string, std::string, std::less<>> report_accounts_;
  std::vector<DiagnosticReceipt> receipts_;
  std::optional<DiagnosticsFailure> last_failure_;

  int64_t session_start_ms_ = 0;
  std::string app_version_ = "1.0.17";
  Json environment_ = Json::object();
  std::deque<std::pair<int64_t, DiagnosticEvent>> event_window_;
  int64_t dropped_event_count_ = 0;
  // In the order they were first seen.
  std::vector<Incident> incidents_;
  std::map<std::string, int64_t, std::less<>> incident_flush_times_;
  std::optional<TimerId> incident_timer_;
  std::optional<DiagnosticError> last_terminal_error_;
  bool checks_running_ = false;
  std::optional<Json> last_snapshot_;
};

}  // namespace kivovpn::app
