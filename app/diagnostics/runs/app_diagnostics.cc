/*
 * Runs the diagnostics and keeps the last outcome: checks, support bundle, frozen report and
 * notice. A run merges checks and bundle into one map and has the DiagnosticsController freeze it
 * as a report, which can then be exported locally or sent. Coroutines here suspend often, so a run
 * remembers run_id_, and session-bound work the epoch and user; after a wait, work that no longer
 * matches is dropped. A repair is followed by a fresh run, and a complete diagnostic is a local
 * export followed by delivery. Flags block overlapping runs, and Notify tells the host of changes.
 */
#include "app/diagnostics/runs/app_diagnostics.h"

#include <algorithm>
#include <utility>

#include "app/diagnostics/runs/bounded_step.h"
#include "app/diagnostics/runs/diagnostic_texts.h"
#include "app/model/report/diagnostic_code.h"
#include "app/runtime/cancel_signal.h"
#include "app/runtime/detach.h"
#include "app/runtime/diagnostic_log.h"
#include "app/runtime/failure.h"

namespace kivovpn::app {
namespace {

constexpr char kArea[] = "diagnostics";
constexpr char kRuntimeArea[] = "runtime_state";
constexpr char kFinished[] = "Diagnostic terminé. Consultez les résultats ci-dessous.";
constexpr char kCompleteSent[] = "Diagnostic complet transmis à l’assistance.";
// This text is also a state: OnDiagnosticsChanged compares notice_ with it to tell a report still
// waiting from one already settled.
constexpr char kCompleteKept[] = "Diagnostic complet conservé, en attente d’envoi.";
constexpr char kCompleteNotSent[] =
    "Le diagnostic complet n’a pas pu être transmis. Consultez le code d’erreur.";
constexpr char kRepairConfirmed[] = "La déconnexion et le nettoyage sont confirmés.";
constexpr char kRepairUnconfirmed[] = "Le nettoyage reste non confirmé.";
constexpr char kCompleteSignedOut[] =
    "Diagnostic complet collecté. Connectez-vous à votre compte pour l’envoyer.";

// The native snapshot's failure as the page records it.
LocalDiagnosticFailure NativeFailureOf(const std::exception_ptr& failure) {
  LocalDiagnosticFailure local;
  // The code starts as the bridge's general failure; a ChannelError replaces it with its own code
  // and a timeout with request_timeout. Another exception, such as the FormatError for a snapshot
  // that is no object, keeps it.
  std::string code = "native_bridge_unavailable";
  try {
    std::rethrow_exception(failure);
  } catch (const ChannelError& channel) {
    code = channel.code();
    if (const codec::TypedValueMap* details = channel.details().AsMap()) {
      const auto found = details->find(codec::TypedValue(std::string("win32_error")));
      if (found != details->end()) {
        const std::optional<int64_t> error = found->second.AsInt64();
        // Only values that fit an unsigned 32-bit number are kept; a negative or larger one is
        // ignored while the code above still stands.
        if (error && *error >= 0 && *error <= 4294967295LL) local.windows_error = error;
      }
    }
  } catch (...) {
    if (IsTimeout(failure)) code = "request_timeout";
  }
  local.code = PanelDiagnosticCode(code).value_or("unknown_error");
  return local;
}

}  // namespace

AppDiagnostics::AppDiagnostics(AppDiagnosticsHost& host, DiagnosticsController& diagnostics,
                               DiagnosticsBridge& bridge, TimerService& timers, const Clock& clock)
    : host_(host), diagnostics_(diagnostics), bridge_(bridge), timers_(timers), clock_(clock) {}

void AppDiagnostics::Notify() { host_.NotifyChanged(); }

// ---- Session ----

void AppDiagnostics::BindDiagnosticSession() {
  // Without a signed-in user, or during sign-out, the existing binding is left alone;
  // SuspendDiagnostics is what removes it.
  const std::optional<std::string> user_id = host_.ProfileUserId();
  if (!user_id || host_.IsSigningOut()) return;
  if (diagnostics_.account_id() != user_id) {
    // Another account: nothing of the previous one's runs is shown.
    ++run_id_;
    // The new run_id_ makes a run still in flight drop its result when it resumes, so it cannot
    // fill these fields again for the new account.
    result_.reset();
    checks_measured_at_.reset();
    report_.reset();
    support_.reset();
    notice_.reset();
  }
  const int64_t epoch = host_.SessionEpoch();
  Detach(kArea, LoadDiagnosticEnvironment());
  // The epoch and id are copied into the token callback, which is thus tied to this session:
  // called once the epoch or the user has changed, it gives no token.
  diagnostics_.SessionChanged(*user_id,
                              [this, epoch, id = *user_id] { return SessionToken(epoch, id); });
}

QCoro::Task<std::optional<platform::SecretBytes>> AppDiagnostics::SessionToken(
    int64_t epoch, std::string user_id) {
  // Only while the session that bound the queue is still the signed-in one.
  const auto same = [&] {
    return !host_.IsSigningOut() && host_.SessionEpoch() == epoch &&
           host_.ProfileUserId() == user_id;
  };
  if (!same()) co_return std::nullopt;
  std::optional<platform::SecretBytes> token = co_await host_.ReadToken();
  // The session can change while the token is read, and the token may then belong to the next one,
  // so the check is repeated before it is handed out.
  if (!same()) co_return std::nullopt;
  co_return token;
}

void AppDiagnostics::SuspendDiagnostics(bool purge_previous) {
  ++run_id_;
  report_.reset();
  result_.reset();
  checks_measured_at_.reset();
  support_.reset();
  // The notice told of the report just dropped: what the page shows of the last run now says it
  // was not collected, and nothing may claim otherwise.
  notice_.reset();
  diagnostics_.SessionChanged(std::nullopt, std::nullopt, purge_previous);
}

QCoro::Task<> AppDiagnostics::ResumeDiagnostics() {
  try {
    const Completion pass = diagnostics_.ResumePending();
    co_await pass.Wait();
  } catch (...) {
    // Delivery failures surface through the queue's own record.
  }
}

QCoro::Task<> AppDiagnostics::LoadDiagnosticEnvironment() {
  try {
    const WindowsUpdateEnvironment environment = co_await host_.GetEnvironment();
    diagnostics_.UpdateEnvironment(environment.version.ToString(),
                                   DiagnosticEnvironmentOf(environment));
  } catch (...) {
    // The reports go without it.
  }
}

// ---- Incidents ----

void AppDiagnostics::FinishDiagnosticOperation(const FinishedCommand& command) {
  if (const std::optional<DiagnosticError> error = FinishedCommandFailure(command)) {
    EmitDiagnosticError(*error);
  }
}

void AppDiagnostics::EmitDiagnosticFailure(std::string_view code, std::string_view operation,
                                           std::string_view stage,
                                           std::optional<int64_t> http_status) {
  if (const std::optional<DiagnosticError> error =
          DiagnosticFailureError(code, operation, stage, http_status)) {
    EmitDiagnosticError(*error);
  }
}

void AppDiagnostics::EmitDiagnosticError(const DiagnosticError& error) {
  if (host_.IsSigningOut() || !host_.ProfileUserId()) return;
  if (!IsReportableDiagnosticError(error)) return;
  diagnostics_.RecordTerminalError(error, host_.ProtocolWord(),
                                   DiagnosticStateWord(host_.Status()));
}

std::optional<DiagnosticError> AppDiagnostics::ObserveDiagnosticEvent(
    std::string_view area, std::string_view event, std::optional<std::string_view> code,
    std::optional<std::string_view> command_operation) {
  std::optional<ObservedTraceEvent> observed =
      ObserveTraceEvent(area, event, code, command_operation);
  if (!observed) return std::nullopt;
  // The event is recorded whether or not it carries a command error; that error is only returned,
  // and passing it on is up to the caller.
  diagnostics_.RecordEvent(observed->event);
  return observed->command_error;
}

void AppDiagnostics::OnDiagnosticsChanged() {
  // A report left in the queue can be delivered later. Its receipt is matched by report id, and
  // the notice then moves from kept to sent; any other notice is left alone.
  if (report_ && notice_ == kCompleteKept) {
    const std::vector<DiagnosticReceipt> receipts = diagnostics_.receipts();
    for (const DiagnosticReceipt& receipt : receipts) {
      if (receipt.client_report_id == report_->report_id()) notice_ = kCompleteSent;
    }
  }
  Notify();
}

// ---- The checks snapshot ----

QCoro::Task<Json> AppDiagnostics::CollectDiagnosticSnapshot() {
  // Collects in three steps: environment, native snapshot, API probe. A step that fails leaves its
  // mark in the result or the log and the collection goes on, while a newer run or a busy host,
  // tested after each step, ends it with kDiagnosticCancelled.
  const int64_t run = run_id_;
  const auto current = [this, run] { return run_id_ == run && !host_.IsBusy(); };
  std::string protocol = host_.ProtocolWord();
  Json result = Json::object();

  try {
    const WindowsUpdateEnvironment environment =
        co_await Bounded(timers_, kEnvironmentBound, host_.GetEnvironment());
    const Json fragment = DiagnosticEnvironmentOf(environment);
    diagnostics_.UpdateEnvironment(environment.version.ToString(), fragment);
    result["environment"] = fragment;
  } catch (...) {
    DiagnosticLog::RecordFailure(kRuntimeArea, std::current_exception(), "failed",
                                 {.stage = "diagnostic_environment"});
  }
  if (!current()) throw DiagnosticsFailure(kDiagnosticCancelled);

  native_failure_.reset();
  std::exception_ptr native_failure;
  try {
    const Json snapshot =
        co_await Bounded(timers_, kNativeSnapshotBound, bridge_.CollectSnapshot());
    // Thrown inside the try, so a reply that is no object is treated like a failed call and gets
    // the same placeholder checks.
    if (!snapshot.is_object()) throw FormatError("Invalid structured diagnostic.");
    for (const auto& [key, value] : snapshot.items()) result[key] = value;
    const auto runtime = snapshot.find("runtime");
    if (runtime != snapshot.end() && runtime->is_object()) {
      const auto named = runtime->find("protocol");
      if (named != runtime->end() && (*named == "openvpn" || *named == "wireguard")) {
        protocol = named->get<std::string>();
      }
    }
  } catch (...) {
    native_failure = std::current_exception();
  }
  if (native_failure) {
    DiagnosticLog::RecordFailure(kRuntimeArea, native_failure, "failed",
                                 {.stage = "native_snapshot"});
    const LocalDiagnosticFailure failure = NativeFailureOf(native_failure);
    // A newer run may have cleared this field for itself, so an overtaken one must not write into
    // it.
    if (run_id_ == run) native_failure_ = failure;
    // Three checks stay in the list as unknown instead of vanishing, and the first carries the
    // failure's code.
    result["runtime"] = Json{{"presence", "unknown"}};
    result["checks"] = Json::array({{{"id", "service_availability"},
                                     {"result", "unknown"},
                                     {"code", DiagnosticCode(failure.code)}},
                                    {{"id", "tunnel_connection"}, {"result", "unknown"}},
                                    {{"id", "kill_switch"}, {"result", "unknown"}}});
  }
  if (!current()) throw DiagnosticsFailure(kDiagnosticCancelled);

  Json checks =
      result.contains("checks") && result["checks"].is_array() ? result["checks"] : Json::array();
  api_failure_.reset();
  // Monotonic time, so a change of the system clock cannot distort the duration. Unlike the two
  // steps before it, the probe has no Bounded around it.
  const int64_t started = clock_.MonotonicMilliseconds();
  std::exception_ptr api_failure;
  try {
    co_await host_.ProbeApi();
  } catch (...) {
    api_failure = std::current_exception();
  }
  const int64_t duration = clock_.MonotonicMilliseconds() - started;
  if (api_failure) {
    ApiProbeFailure probe = ApiProbeFailureOf(api_failure, duration);
    if (run_id_ == run) api_failure_ = probe.failure;
    checks.push_back(std::move(probe.check));
  } else {
    checks.push_back(ApiProbePassed(duration));
  }
  if (!current()) throw DiagnosticsFailure(kDiagnosticCancelled);

  checks.push_back({{"id", "connectivity"}, {"result", "skipped"}});
  // The native snapshot may already hold an object under this key, so the requested kill switch is
  // added to it instead of replacing it.
  Json snapshot = result.contains("snapshot") && result["snapshot"].is_object() ? result["snapshot"]
                                                                                : Json::object();
  snapshot["kill_switch_requested"] = host_.KillSwitch();
  result["checks"] = std::move(checks);
  result["snapshot"] = std::move(snapshot);
  // Written last, so these two win over any protocol or state key copied from the native snapshot.
  result["protocol"] = protocol;
  result["state"] = DiagnosticStateWord(host_.Status());
  co_return result;
}

// ---- Runs ----

bool AppDiagnostics::CanRunDiagnostic() const {
  return !user_diagnostic_running_ && !cleanup_repair_running_ && !host_.IsBusy() &&
         !host_.IsSigningOut() && !host_.DiagnosticHeldBack();
}

QCoro::Task<> AppDiagnostics::RunUserDiagnostic() {
  if (!CanRunDiagnostic()) co_return;
  // Raising the id overtakes whatever ran before, and the flag is set before the first co_await,
  // so a second call during the run is turned away by CanRunDiagnostic.
  const int64_t run = ++run_id_;
  user_diagnostic_running_ = true;
  notice_.reset();
  result_.reset();
  checks_measured_at_.reset();
  report_.reset();
  support_.reset();
  Notify();
  const int64_t epoch = host_.SessionEpoch();
  const std::optional<std::string> user_id = host_.ProfileUserId();
  bool finished = false;
  try {
    const std::optional<Json> checks = co_await diagnostics_.RunChecks();
    // Taken before the support bundle is collected, so ChecksElapsedMs counts from the end of the
    // checks and not from the end of the whole run.
    const int64_t measured_at = clock_.MonotonicMilliseconds();
    if (run_id_ == run) {
      Json support = co_await CollectCompleteSupport(checks ? "ok" : "failed");
      if (run_id_ == run) {
        support_ = support;
        Json map = checks ? *checks
                          : Json{{"protocol", host_.ProtocolWord()},
                                 {"state", DiagnosticStateWord(host_.Status())}};
        Json windows =
            map.contains("windows") && map["windows"].is_object() ? map["windows"] : Json::object();
        windows["support"] = std::move(support);
        map["windows"] = std::move(windows);
        // Without checks there is still a report, made of protocol, state and bundle, but result_
        // stays empty, so no repair or elapsed time is offered.
        if (checks) {
          result_ = map;
          checks_measured_at_ = measured_at;
        }
        report_ = diagnostics_.PrepareManualReport(std::move(map));
        notice_ = kFinished;
        finished = true;
      }
    }
  } catch (...) {
  }
  // Failed, or overtaken by a connection command: the user is told to try again. A run
  // overtaken by a change of session says nothing to the next one.
  if (!finished && !host_.IsSigningOut() && host_.SessionEpoch() == epoch &&
      host_.ProfileUserId() == user_id) {
    notice_ = kDiagnosticIncomplete;
  }
  // Reached after an exception too, since the catch above swallows it; a flag left set would block
  // later runs.
  user_diagnostic_running_ = false;
  Notify();
}

bool AppDiagnostics::CanRepairDiagnosticCleanup() const {
  if (host_.IsBusy() || host_.IsSigningOut() || host_.RuntimeOwnedByAnotherUser() ||
      cleanup_repair_running_ || !result_) {
    return false;
  }
  const auto runtime = result_->find("runtime");
  if (runtime == result_->end() || !runtime->is_object()) return false;
  // A missing key reads as null and equals none of these values, so the repair is refused unless
  // ownership is explicitly reported as false.
  return runtime->value("presence", Json()) == "present" &&
         runtime->value("cleanup_eligible", Json()) == true &&
         runtime->value("owned_by_another_user", Json()) == false;
}

QCoro::Task<> AppDiagnostics::RepairDiagnosticCleanup() {
  if (!CanRepairDiagnosticCleanup() || user_diagnostic_running_) co_return;
  const int64_t epoch = host_.SessionEpoch();
  const std::optional<std::string> user_id = host_.ProfileUserId();
  const auto same = [&] {
    return !host_.IsSigningOut() && host_.SessionEpoch() == epoch &&
           host_.ProfileUserId() == user_id;
  };
  cleanup_repair_running_ = true;
  const int64_t started = clock_.MonotonicMilliseconds();
  Notify();
  bool confirmed = false;
  try {
    confirmed = co_await host_.RunCleanupRepair();
  } catch (...) {
    // The command restored the network state; the repair stays unconfirmed.
    DiagnosticLog::RecordFailure(kArea, std::current_exception(), "failed",
                                 {.stage = "cleanup_repair"});
  }
  // Cleared before the new run, because CanRunDiagnostic refuses while this flag is set.
  cleanup_repair_running_ = false;
  const int64_t duration = clock_.MonotonicMilliseconds() - started;
  if (!same()) {
    Notify();
    co_return;
  }
  // RunUserDiagnostic raises run_id_ by one if it starts. From 4, a 5 afterwards means this run
  // was the last one, 4 means it was turned away, and 6 or more means something overtook it, whose
  // notice is then left alone.
  const int64_t base = run_id_;
  result_.reset();
  checks_measured_at_.reset();
  report_.reset();
  support_.reset();
  co_await RunUserDiagnostic();
  if (same() && run_id_ == base + 1 && result_) {
    Json repair = {{"id", "cleanup"},
                   {"before", "failed"},
                   {"after", confirmed ? "passed" : "unknown"},
                   {"result", confirmed ? "passed" : "failed"}};
    if (!confirmed) repair["code"] = DiagnosticCode("cleanup_failed");
    repair["duration_ms"] = duration;
    Json result = *result_;
    result["repairs"] = Json::array({std::move(repair)});
    result_ = result;
    // The report frozen by the run has no repairs entry, so a new one is prepared and takes its
    // place, and the repair notice replaces the run's.
    report_ = diagnostics_.PrepareManualReport(std::move(result));
    notice_ = confirmed ? kRepairConfirmed : kRepairUnconfirmed;
    Notify();
  } else if (same() && run_id_ == base) {
    notice_ = kDiagnosticIncomplete;
    Notify();
  }
}

QCoro::Task<std::string> AppDiagnostics::CollectLocalDiagnosticExport() {
  std::shared_ptr<SharedExport> shared = export_;
  if (!shared) {
    shared = std::make_shared<SharedExport>();
    // Callers that arrive during a collection share it. export_ is set before the collection
    // starts, because the coroutine may run to its end at once and clear export_; setting it later
    // would keep a finished export for later callers.
    export_ = shared;
    Detach(kArea, CollectInto(shared));
  }
  co_await shared->done.Wait();
  // Copied, not moved, since other callers may be waiting for the same text.
  std::string text = shared->text;
  co_return text;
}

QCoro::Task<> AppDiagnostics::CollectInto(std::shared_ptr<SharedExport> shared) {
  try {
    shared->text = co_await CollectCompleteDiagnosticExport();
    shared->done.Complete();
  } catch (...) {
    // Handed to the waiting callers through done, as this coroutine runs detached and has no
    // caller to throw to.
    shared->done.Fail(std::current_exception());
  }
}

QCoro::Task<std::string> AppDiagnostics::CollectCompleteDiagnosticExport() {
  complete_diagnostic_collecting_ = true;
  Notify();
  std::exception_ptr failure;
  std::string text;
  try {
    if (CanRunDiagnostic()) {
      co_await RunUserDiagnostic();
    } else {
      // Busy: the bundle and the state as they are, without checks.
      const int64_t run = run_id_;
      Json support = co_await CollectCompleteSupport("busy");
      // run_id_ was only read, not raised, so this export does not overtake a run in progress; if
      // a new run or account came meanwhile, its fields are left alone.
      if (run_id_ == run) {
        support_ = support;
        report_ = diagnostics_.PrepareManualReport(
            Json{{"protocol", host_.ProtocolWord()},
                 {"state", DiagnosticStateWord(host_.Status())},
                 {"snapshot", {{"kill_switch_requested", host_.KillSwitch()}}},
                 {"windows", {{"support", std::move(support)}}}});
      }
    }
    text = LocalExport();
  } catch (...) {
    failure = std::current_exception();
  }
  // The shared export and the flag are cleared before a failure is rethrown, so the next request
  // starts a new collection either way.
  export_.reset();
  complete_diagnostic_collecting_ = false;
  Notify();
  if (failure) std::rethrow_exception(failure);
  co_return text;
}

QCoro::Task<> AppDiagnostics::RunCompleteDiagnostic() {
  if (user_diagnostic_running_ || cleanup_repair_running_ || complete_diagnostic_collecting_ ||
      complete_diagnostic_running_ || host_.IsSigningOut()) {
    co_return;
  }
  complete_diagnostic_running_ = true;
  try {
    co_await RunComplete();
  } catch (...) {
    DiagnosticLog::RecordFailure(kArea, std::current_exception(), "failed",
                                 {.stage = "complete_diagnostic"});
  }
  complete_diagnostic_running_ = false;
  Notify();
}

QCoro::Task<> AppDiagnostics::RunComplete() {
  const std::optional<std::string> user_id = host_.ProfileUserId();
  const int64_t epoch = host_.SessionEpoch();
  const auto same = [&] {
    return !host_.IsSigningOut() && host_.SessionEpoch() == epoch &&
           host_.ProfileUserId() == user_id;
  };
  co_await CollectLocalDiagnosticExport();
  if (!same()) co_return;
  if (!report_) {
    notice_ = kDiagnosticIncomplete;
  } else if (!user_id) {
    notice_ = kCompleteSignedOut;
  } else {
    // The export has already cleared this flag, so it is set again to cover the delivery.
    complete_diagnostic_collecting_ = true;
    Notify();
    // Sent from a copy, since report_ can be reset or replaced while the delivery is awaited.
    const FrozenDiagnosticReport report = *report_;
    const bool delivered = co_await diagnostics_.SendPreparedReport(report);
    if (!same()) {
      complete_diagnostic_collecting_ = false;
      co_return;
    }
    // A report still in the queue counts as kept only without a terminal code; with one, the
    // notice says that it could not be sent.
    bool kept = false;
    for (const QueuedDiagnosticReport& queued : diagnostics_.PendingReports()) {
      kept = kept || (queued.report_id() == report.report_id() && !queued.terminal_code);
    }
    notice_ = delivered ? kCompleteSent : kept ? kCompleteKept : kCompleteNotSent;
    complete_diagnostic_collecting_ = false;
  }
  Notify();
}

QCoro::Task<bool> AppDiagnostics::SetDiagnosticAutomaticConsent(bool enabled) {
  if (!host_.ProfileUserId() || host_.IsSigningOut()) co_return false;
  const bool saved = co_await diagnostics_.SetAutomaticConsent(enabled);
  Notify();
  co_return saved;
}

QCoro::Task<> AppDiagnostics::CancelDiagnostic(std::string report_id) {
  co_await diagnostics_.Cancel(std::move(report_id));
}

QCoro::Task<bool> AppDiagnostics::RetryDiagnostic(std::string report_id) {
  const bool delivered = co_await diagnostics_.Retry(std::move(report_id));
  co_return delivered;
}

// ---- Views ----

std::vector<DiagnosticCheckView> AppDiagnostics::Checks() const {
  return DiagnosticChecks(result_, api_failure_, native_failure_);
}

std::vector<DiagnosticDeliveryView> AppDiagnostics::Deliveries() const {
  return DiagnosticDeliveries(diagnostics_, host_.ProfileUserId().has_value());
}

std::optional<int64_t> AppDiagnostics::DeliveryHttpStatus() const {
  return DiagnosticDeliveryHttpStatus(diagnostics_.last_failure());
}

std::optional<std::string> AppDiagnostics::DeliveryCode() const {
  return DiagnosticDeliveryCode(diagnostics_.last_failure());
}

std::optional<std::string> AppDiagnostics::DeliveryError() const {
  return DiagnosticDeliveryError(diagnostics_.last_failure());
}

std::optional<std::string> AppDiagnostics::Preview() const {
  if (!report_) return std::nullopt;
  return report_->ToJson().dump(2);
}

std::optional<int64_t> AppDiagnostics::ChecksElapsedMs() const {
  if (!result_ || !checks_measured_at_) return std::nullopt;
  // Checks measured at 5000 and read at 7500 are 2500 ms old; the result is held at 0 or above.
  return std::max<int64_t>(clock_.MonotonicMilliseconds() - *checks_measured_at_, 0);
}

std::string AppDiagnostics::LocalExport() const {
  // Prefers the prepared report; otherwise the export says not_collected, with the support bundle
  // if one was kept, so the caller gets valid JSON either way.
  if (std::optional<std::string> preview = Preview()) return *preview;
  Json map = {{"status", "not_collected"}};
  if (support_) map["support"] = *support_;
  return map.dump(2);
}

}  // namespace kivovpn::app
