// What feeds the report queue: the recent timeline, automatic incidents, the consent switch, the
// user's manual report, the checks and the environment every report carries.
#include <algorithm>
#include <array>
#include <utility>

#include "app/diagnostics/evidence/diagnostic_snapshot.h"
#include "app/diagnostics/queue/diagnostics_controller.h"
#include "app/model/report/report_enumerations.h"
#include "app/runtime/detach.h"
#include "app/runtime/failure.h"

namespace kivovpn::app {
namespace {

using namespace std::chrono;

constexpr char kArea[] = "diagnostics";
constexpr char kStorageFailed[] = "diagnostics_storage_failed";
constexpr char kPreparationFailed[] = "diagnostic_preparation_failed";
constexpr char kCollectionFailed[] = "diagnostic_collection_failed";
constexpr char kEnvironmentInvalid[] = "diagnostic_environment_invalid";
// Used twice: PruneEvents drops what is older than ten minutes, and PrepareManualReport counts
// event times from the start of the same span. Both must share one value, or event times in a
// report could come out negative.
constexpr int64_t kEventWindowMs = 600'000;
// The wait lets repeats of one error add up in `occurrences` and go out as a single report.
constexpr int64_t kIncidentDelayMs = 2'000;
constexpr int64_t kIncidentRepeatMs = 60'000;
// Must stay longer than kIncidentRepeatMs. Cleaning up a flush time sooner than that would let the
// same incident be reported again within its minute.
constexpr int64_t kFlushMemoryMs = 600'000;

// Account and user conditions: the user can act on them, they are no fault to report.
constexpr std::array<std::string_view, 8> kNotIncidents = {"rate_limited",
                                                           "invalid_credentials",
                                                           "device_limit",
                                                           "device_exists",
                                                           "email_verification_required",
                                                           "subscription_required",
                                                           "verification_email_cooldown",
                                                           "login_requires_disconnect"};

template <size_t N>
bool OneOf(const std::array<std::string_view, N>& words, std::string_view word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

// "protocol" and "state" taken out of a snapshot map, each with its default.
std::string TakeWord(Json& map, std::string_view key) {
  // A missing key and a null both give "unknown". A value of another type gives the empty string
  // instead, so a malformed entry does not pass for an absent one.
  std::string word = "unknown";
  const auto found = map.find(key);
  if (found == map.end()) return word;
  if (found->is_string())
    word = found->get<std::string>();
  else if (!found->is_null())
    word.clear();
  // The word leaves the map because callers hand the rest to DiagnosticSnapshot::FromMap and carry
  // protocol and state separately.
  map.erase(found);
  return word;
}

}  // namespace

// Counted on the monotonic clock, so a change of the system time neither ages nor revives events
// and flush times. Ticks compare only with ticks taken from the same session start.
int64_t DiagnosticsController::Tick() const {
  return clock_.MonotonicMilliseconds() - session_start_ms_;
}

// FlushAutomaticIncidents also relies on this test for its use of `*account_id_`, so the account
// check has to stay part of it.
bool DiagnosticsController::MayReportAutomatically() const {
  return automatic_reports_enabled_ && account_id_ && token_provider_ && !auth_paused_;
}

// ---- Timeline ----

void DiagnosticsController::RecordEvent(const DiagnosticEvent& event) {
  const int64_t now = Tick();
  // Pruning comes first, so the capacity test below pushes out a recent event only when the window
  // is still full of them. Both ways of losing an event add to the dropped count that a manual
  // report states.
  PruneEvents(now);
  if (event_window_.size() >= kMaxDiagnosticEvents) {
    event_window_.pop_front();
    ++dropped_event_count_;
  }
  event_window_.emplace_back(now, event);
}

// Events are appended in tick order, so the front is the oldest and the loop can stop at the first
// one young enough. At tick 700'000 an event from 100'000 stays, while one from 99'999 goes.
void DiagnosticsController::PruneEvents(int64_t now) {
  // An entry exactly ten minutes old is kept.
  while (!event_window_.empty() && now - event_window_.front().first > kEventWindowMs) {
    event_window_.pop_front();
    ++dropped_event_count_;
  }
}

// ---- Incidents ----

void DiagnosticsController::RecordTerminalError(const DiagnosticError& error, std::string protocol,
                                                std::string state) {
  // Error and event are kept before any of the tests below, so a manual report can show them even
  // when automatic reports are off or the code is listed in kNotIncidents.
  last_terminal_error_ = error;
  RecordEvent(DiagnosticEvent(error.code(), "error", error.stage(), error.http_status()));
  if (!MayReportAutomatically()) return;
  if (OneOf(kNotIncidents, error.code())) return;
  // HTTP status and state are not part of the key. Errors that differ only in those count as one
  // incident, which keeps the error and state of its first occurrence.
  const std::string key = error.domain() + "/" + error.operation() + "/" + error.stage() + "/" +
                          error.code() + "/" + protocol;
  const auto known = std::find_if(incidents_.begin(), incidents_.end(),
                                  [&](const Incident& incident) { return incident.key == key; });
  if (known != incidents_.end()) {
    // The count stops at its maximum; further repeats are still absorbed here and open no second
    // incident.
    if (known->occurrences < kMaxIncidentOccurrences) ++known->occurrences;
    return;
  }
  // A repeat soon after a flush is dropped without being counted. With a flush at tick 10'000, the
  // same key is ignored at 69'999 and opens a new incident at 70'000.
  if (const auto flushed = incident_flush_times_.find(key);
      flushed != incident_flush_times_.end() && Tick() - flushed->second < kIncidentRepeatMs) {
    return;
  }
  // A full list turns away new keys only, as known ones were already counted above.
  if (incidents_.size() >= kMaxDiagnosticIncidents) return;
  incidents_.push_back(Incident{
      .key = key, .error = error, .protocol = std::move(protocol), .state = std::move(state)});
  // The first incident starts the timer and later ones join its batch. They do not restart it, so
  // a steady run of errors cannot keep putting off the flush.
  if (!incident_timer_) {
    incident_timer_ = timers_.SingleShot(milliseconds(kIncidentDelayMs), [this] {
      // Emptied before the flush, so the next incident sees no pending timer and can start its
      // own.
      incident_timer_.reset();
      FlushAutomaticIncidents();
    });
  }
}

void DiagnosticsController::FlushAutomaticIncidents() {
  // A flush that does not come from the timer makes the pending one pointless, as the batch is
  // taken now.
  CancelTimer(incident_timer_);
  // Without consent or session the incidents wait where they are.
  if (!MayReportAutomatically()) return;
  const int64_t generation = generation_;
  // The list is emptied before the work starts, so an incident recorded from here on belongs to
  // the next batch.
  const std::vector<Incident> incidents = std::exchange(incidents_, {});
  for (const Incident& incident : incidents) {
    // Noted before the report is built, so an incident whose report cannot be built is also held
    // back for the repeat time instead of failing again at once.
    incident_flush_times_.insert_or_assign(incident.key, Tick());
    std::optional<FrozenDiagnosticReport> report;
    try {
      DiagnosticReportFields fields;
      fields.app_version = app_version_;
      fields.created_at = Now();
      fields.kind = DiagnosticReportKind::kSimple;
      fields.consent = DiagnosticConsent::kAutomatic;
      fields.state = incident.state;
      fields.protocol = incident.protocol;
      fields.error = incident.error;
      fields.occurrences = incident.occurrences;
      if (!environment_.empty()) fields.fragments = Json{{"environment", environment_}};
      report = FrozenDiagnosticReport::Create(fields);
    } catch (...) {
      // Only this incident is lost; the loop goes on with the rest of the batch.
      last_failure_ = DiagnosticsFailure(kPreparationFailed);
      Notify();
      continue;
    }
    RememberReportAccount(*report, *account_id_);
    // Runs on its own, so the loop does not wait for the store. The generation read before the
    // loop ties the whole batch to one session.
    Detach(kArea, EnqueueIncident(std::move(*report), generation));
  }
  const int64_t now = Tick();
  std::erase_if(incident_flush_times_,
                [&](const auto& entry) { return now - entry.second > kFlushMemoryMs; });
}

// The report is taken by value because the detached coroutine outlives the loop pass that started
// it. A sending pass follows only if the report was queued and the session is still the same.
QCoro::Task<> DiagnosticsController::EnqueueIncident(FrozenDiagnosticReport report,
                                                     int64_t generation) {
  const bool queued = co_await Enqueue(std::move(report), generation);
  if (queued && Current(generation)) ResumePending();
}

// ---- Consent ----

QCoro::Task<bool> DiagnosticsController::SetAutomaticConsent(bool enabled) {
  const int64_t generation = generation_;
  // Each call takes a new number, which makes older calls still waiting in ChangeConsent give up.
  // If the user switches on and then quickly off, only the second call sets the final flags.
  const int64_t sequence = ++consent_sequence_;
  if (!account_id_ || !token_provider_) {
    last_failure_ = DiagnosticsFailure(kDiagnosticSessionRequired);
    Notify();
    co_return false;
  }
  if (!enabled) {
    // Off holds at once: from here no incident is recorded and no automatic report leaves.
    withdrawn_accounts_.insert(*account_id_);
    consent_withdrawn_ = true;
    automatic_reports_enabled_ = false;
    CancelTimer(incident_timer_);
    incidents_.clear();
    // An automatic report already on its way is cancelled too, while a manual one goes on, since
    // withdrawing consent does not concern it.
    if (sending_report_id_ && request_cancellation_) {
      const auto& reports = store_state_.reports();
      const bool automatic =
          std::any_of(reports.begin(), reports.end(), [&](const QueuedDiagnosticReport& report) {
            return report.report_id() == *sending_report_id_ && !report.manual();
          });
      if (automatic) request_cancellation_->Cancel();
    }
  }
  // Switching on has changed no flag up to this point; automatic reports start only once the store
  // has taken the consent.
  const bool saved = co_await ChangeConsent(enabled, generation, sequence);
  co_return saved;
}

QCoro::Task<bool> DiagnosticsController::ChangeConsent(bool enabled, int64_t generation,
                                                       int64_t sequence) {
  // Tested again after every wait, since the session or the user's choice may have changed
  // meanwhile. A call that is no longer current leaves without touching flags or failure.
  const auto current = [&] { return Current(generation) && consent_sequence_ == sequence; };
  std::exception_ptr failure;
  try {
    // The consent must reach the store after the account is bound. The copy keeps the wait on the
    // binding of this moment, even if the member is replaced meanwhile.
    const Completion binding = session_binding_;
    co_await binding.Wait();
    if (!current()) co_return false;
    co_await store_.SetConsent(enabled, generation);
    if (!current()) co_return false;
    if (!enabled) {
      // A copy, because `store_state_` may be replaced during the waits inside the loop.
      const std::vector<QueuedDiagnosticReport> reports = store_state_.reports();
      for (const QueuedDiagnosticReport& report : reports) {
        if (report.manual()) continue;
        co_await store_.Remove(generation, report.report_id());
        if (!current()) co_return false;
      }
    }
    co_await Reload(generation);
    if (!current()) co_return false;
    // Set after the reload, so the choice just stored has the last word.
    automatic_reports_enabled_ = enabled;
    if (enabled) withdrawn_accounts_.erase(*account_id_);
    consent_withdrawn_ = !enabled;
    last_failure_.reset();
    Notify();
    co_return true;
  } catch (...) {
    failure = std::current_exception();
  }
  if (current()) {
    // A failed switch-on ends as off. A failed switch-off needs nothing here, because
    // SetAutomaticConsent already turned reports off before the store was asked.
    if (enabled) automatic_reports_enabled_ = false;
    last_failure_ = DiagnosticsFailureOf(failure, kStorageFailed);
    Notify();
  }
  co_return false;
}

// ---- Manual reports ----

std::optional<FrozenDiagnosticReport> DiagnosticsController::PrepareManualReport(
    std::optional<Json> snapshot) {
  try {
    // The caller's snapshot comes first, then the result of the last checks, then an empty object,
    // so a report can be made before any check has run.
    Json map = snapshot ? std::move(*snapshot) : last_snapshot_.value_or(Json::object());
    if (!map.is_object()) throw FormatError("Invalid structured diagnostic.");
    std::string protocol = TakeWord(map, "protocol");
    std::string state = TakeWord(map, "state");
    Json fragments = DiagnosticSnapshot::FromMap(map).fragments();
    if (!environment_.empty()) {
      // The snapshot's own environment entries win over the kept ones.
      Json environment = environment_;
      if (const auto own = fragments.find("environment");
          own != fragments.end() && own->is_object()) {
        for (const auto& [key, value] : own->items()) environment[key] = value;
      }
      fragments["environment"] = std::move(environment);
    }
    const int64_t now = Tick();
    PruneEvents(now);
    // Event times are written relative to this start. At tick 700'000 it is 100'000, so an event
    // from 250'000 is written as 150'000; at tick 400'000 it is 0 and the event keeps its 250'000.
    // The pruning just before leaves no event older than the start.
    const int64_t window_start = now > kEventWindowMs ? now - kEventWindowMs : 0;
    std::vector<Json> events;
    events.reserve(event_window_.size());
    for (const auto& [at, event] : event_window_) events.push_back(event.ToJson(at - window_start));
    const FrozenDiagnosticReport report = FrozenDiagnosticReport::Create(
        {.app_version = app_version_,
         .created_at = Now(),
         .fragments = std::move(fragments),
         .kind = DiagnosticReportKind::kFull,
         .consent = DiagnosticConsent::kManual,
         .state = std::move(state),
         .protocol = std::move(protocol),
         .error = last_terminal_error_,
         .events = std::move(events),
         .truncated = dropped_event_count_ > 0,
         .dropped_events = std::min<int64_t>(dropped_event_count_, kMaxIncidentOccurrences)});
    if (account_id_) RememberReportAccount(report, *account_id_);
    last_failure_.reset();
    Notify();
    return report;
  } catch (...) {
    last_failure_ = DiagnosticsFailureOf(std::current_exception(), kPreparationFailed);
    Notify();
    return std::nullopt;
  }
}

QCoro::Task<bool> DiagnosticsController::SendPreparedReport(FrozenDiagnosticReport report) {
  if (!report.manual()) co_return false;
  const std::string report_id = report.report_id();
  // Lifts an earlier cancellation of the same report, so the user can send it again.
  cancelled_ids_.erase(report_id);
  const int64_t generation = generation_;
  const bool queued = co_await Enqueue(std::move(report), generation);
  if (!queued || !Current(generation)) co_return false;
  // The user's own send: not an automatic attempt, not held by the automatic budget.
  manual_retry_ids_.insert(report_id);
  // True needs a receipt after the pass. A report that was queued but not yet accepted gives
  // false.
  const Completion pass = ResumePending();
  co_await pass.Wait();
  co_return Current(generation) && HasReceipt(report_id);
}

// ---- Checks and environment ----

QCoro::Task<std::optional<Json>> DiagnosticsController::RunChecks() {
  // A second call does not start another run. It answers with the last result, which is empty if
  // there is none yet.
  if (checks_running_) {
    std::optional<Json> previous = last_snapshot_;
    co_return previous;
  }
  const int64_t generation = generation_;
  // Set before the provider is awaited, so overlapping calls see it. CollectChecks clears it on
  // each of its ways out.
  checks_running_ = true;
  last_failure_.reset();
  Notify();
  std::optional<Json> result = co_await CollectChecks(generation);
  co_return result;
}

QCoro::Task<std::optional<Json>> DiagnosticsController::CollectChecks(int64_t generation) {
  std::exception_ptr failure;
  try {
    if (!snapshot_provider_) throw DiagnosticsFailure(kCollectionFailed);
    // The copy stays in the coroutine frame, so the running provider lives on if the member is
    // replaced during the wait.
    const DiagnosticSnapshotProvider provider = snapshot_provider_;
    Json map = co_await provider();
    if (!Current(generation)) {
      checks_running_ = false;
      Notify();
      co_return std::nullopt;
    }
    if (!map.is_object()) throw FormatError("Invalid diagnostic state.");
    const std::string protocol = TakeWord(map, "protocol");
    const std::string state = TakeWord(map, "state");
    if (!OneOf(kReportProtocols, protocol) || !OneOf(kReportStates, state)) {
      throw FormatError("Invalid diagnostic state.");
    }
    const DiagnosticSnapshot read = DiagnosticSnapshot::FromMap(map);
    Json result = read.fragments();
    // Runtime, protocol and state go back in beside the fragments, because PrepareManualReport
    // later takes both words out of this kept snapshot again.
    result["runtime"] = read.runtime();
    result["protocol"] = protocol;
    result["state"] = state;
    last_snapshot_ = result;
    checks_running_ = false;
    Notify();
    co_return result;
  } catch (...) {
    failure = std::current_exception();
  }
  // A failure that belongs to an earlier session is not shown in the current one.
  if (Current(generation)) last_failure_ = DiagnosticsFailureOf(failure, kCollectionFailed);
  checks_running_ = false;
  Notify();
  co_return std::nullopt;
}

void DiagnosticsController::UpdateEnvironment(std::string version, const Json& environment) {
  try {
    const Json fragment = Json{{"environment", environment}};
    // Thrown away: only whether a report could carry them matters.
    DiagnosticReportFields fields;
    fields.app_version = version;
    fields.created_at = Now();
    fields.fragments = fragment;
    fields.kind = DiagnosticReportKind::kFull;
    fields.consent = DiagnosticConsent::kManual;
    fields.state = "unknown";
    FrozenDiagnosticReport::Create(fields);
    // Keeps the environment as the snapshot reader returns it, not the raw input. Both members are
    // assigned after the last step that checks the input, so a refused update leaves the old
    // version and environment together.
    Json read = DiagnosticSnapshot::FromMap(fragment).fragments().at("environment");
    app_version_ = std::move(version);
    environment_ = std::move(read);
  } catch (...) {
    last_failure_ = DiagnosticsFailure(kEnvironmentInvalid);
    Notify();
  }
}

}  // namespace kivovpn::app
