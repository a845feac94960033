/*
 * Binds an account session to the stored report queue and delivers from it. SessionChanged takes a
 * new generation and starts Bind, which binds the store, fills the mirror through Reload and ends
 * in ResumePending; that starts a pass, where Drain picks one due report at a time for Send until
 * none is due and then sets a timer for the next. Tasks suspend at each store or network call and
 * the session may change meanwhile, so they compare their generation with the current one before
 * touching shared state again. The store holds the queue, and the mirror is replaced whole after
 * each read.
 */
#include "app/diagnostics/queue/diagnostics_controller.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "app/account/api_exception.h"
#include "app/runtime/detach.h"
#include "app/runtime/failure.h"

namespace kivovpn::app {
namespace {

using namespace std::chrono;

constexpr char kArea[] = "diagnostics";
constexpr char kStorageFailed[] = "diagnostics_storage_failed";
constexpr char kDeliveryUnknown[] = "diagnostic_delivery_unknown";
constexpr char kAccountChanged[] = "diagnostic_account_changed";
constexpr char kExpired[] = "diagnostics_expired";
constexpr char kContentUnavailable[] = "diagnostic_content_unavailable";
constexpr size_t kHourlyAttempts = 20;
constexpr size_t kHourlyAutomaticAttempts = 10;
constexpr auto kHour = hours(1);
constexpr auto kDay = hours(24);

// The generations of the process: every session change of any controller takes the next one.
int64_t NextGeneration() {
  // Shared by all controllers without a lock, so calls must stay on one thread. The first value is
  // 1, which keeps the initial generation 0 from matching a bound session.
  static int64_t counter = 0;
  return ++counter;
}

// ^diagnostics?_[a-z_]{1,64}$
bool IsDiagnosticsCode(std::string_view code) {
  std::string_view rest;
  // The two prefixes cannot both match, since they differ at the twelfth character. For example,
  // "diagnostic_account_changed" leaves "account_changed" and passes, while a digit or a capital
  // in the rest makes the code foreign.
  if (code.starts_with("diagnostics_")) {
    rest = code.substr(12);
  } else if (code.starts_with("diagnostic_")) {
    rest = code.substr(11);
  } else {
    return false;
  }
  return !rest.empty() && rest.size() <= 64 && std::all_of(rest.begin(), rest.end(), [](char c) {
    return c == '_' || (c >= 'a' && c <= 'z');
  });
}

// The delivery failure's own record: an account-service failure with its status and Windows
// error, anything else as the queue records failures.
DiagnosticsFailure DeliveryFailureOf(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const ApiException& api) {
    // The specific diagnostic code wins; the general error code is used when that one is empty.
    const std::string& code =
        !api.diagnostic_failure_code().empty() ? api.diagnostic_failure_code() : api.error_code();
    return DiagnosticsFailure(code, api.diagnostic_http_status(), api.diagnostic_windows_error());
  } catch (...) {
    return DiagnosticsFailureOf(std::current_exception(), kDeliveryUnknown);
  }
}

std::optional<ApiException> AsApiException(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const ApiException& api) {
    return api;
  } catch (...) {
    return std::nullopt;
  }
}

bool IsTerminal(const ApiException& api) {
  // Without an HTTP status the failure stays retryable, whatever its code. With one, 404 or 302
  // ends the report, while 408, 429 and 500 leave it queued unless the code says its content is
  // unavailable.
  if (!api.diagnostic_http_status()) return false;
  const int status = api.status_code();
  return (status >= 400 && status <= 499 && status != 408 && status != 429) ||
         api.error_code() == kContentUnavailable || (status >= 300 && status <= 399);
}

// Whole milliseconds from now to `time`, rounded up so a timer never fires before it.
milliseconds Until(UtcInstant time, UtcInstant now) {
  // The lower bound turns a time already past into a zero delay; 1,200 microseconds ahead becomes
  // 2 ms.
  return std::max(milliseconds(0), ceil<milliseconds>(time - now));
}

}  // namespace

std::chrono::seconds DiagnosticBackOff(int64_t automatic_attempts, double random_unit) {
  // Clamping keeps the shift within 1 to 32. With n = 0 and r = 0.5 the wait is 30 × 1.125 =
  // 33.75, so 34 s; from n = 5 on it stays between 960 and 1,200 s for r from 0 to 1.
  const int64_t n = std::clamp<int64_t>(automatic_attempts, 0, 5);
  return seconds(static_cast<int64_t>(
      std::ceil(30.0 * static_cast<double>(int64_t{1} << n) * (1.0 + 0.25 * random_unit))));
}

DiagnosticsFailure DiagnosticsFailureOf(std::exception_ptr error, std::string_view fallback) {
  try {
    std::rethrow_exception(error);
  } catch (const DiagnosticsFailure& failure) {
    return failure;
  } catch (const ChannelError& channel) {
    // A channel error with a foreign code leaves this handler without returning and so ends at the
    // fallback below.
    if (IsDiagnosticsCode(channel.code())) return DiagnosticsFailure(channel.code());
  } catch (...) {
  }
  return DiagnosticsFailure(std::string(fallback));
}

DiagnosticsController::DiagnosticsController(Services services)
    : client_(services.client),
      store_(services.channels),
      clock_(services.clock),
      timers_(services.timers),
      random_(services.random),
      snapshot_provider_(std::move(services.snapshot_provider)),
      session_start_ms_(services.clock.MonotonicMilliseconds()) {
  // No session is being bound yet, so a wait on the binding must not block.
  session_binding_.Complete();
}

// The timer callbacks hold a bare pointer to this object, so a timer left running would call into
// freed memory.
DiagnosticsController::~DiagnosticsController() {
  CancelTimer(drain_timer_);
  CancelTimer(expiry_timer_);
  CancelTimer(incident_timer_);
  if (request_cancellation_) request_cancellation_->Cancel();
}

void DiagnosticsController::AddListener(std::function<void()> listener) {
  listeners_.push_back(std::move(listener));
}

void DiagnosticsController::Notify() {
  // A listener may add another: walk a copy.
  const std::vector<std::function<void()>> listeners = listeners_;
  for (const auto& listener : listeners) listener();
}

UtcInstant DiagnosticsController::Now() const {
  return UtcInstant(microseconds(clock_.UtcMicroseconds()));
}

void DiagnosticsController::CancelTimer(std::optional<TimerId>& timer) {
  if (timer) timers_.Cancel(*timer);
  timer.reset();
}

bool DiagnosticsController::HasReceipt(std::string_view report_id) const {
  return std::any_of(receipts_.begin(), receipts_.end(), [&](const DiagnosticReceipt& receipt) {
    return receipt.client_report_id == report_id;
  });
}

void DiagnosticsController::RememberReportAccount(const FrozenDiagnosticReport& report,
                                                  std::string account_id) {
  report_accounts_.insert_or_assign(report.report_id(), std::move(account_id));
}

void DiagnosticsController::EndSend(int64_t generation) {
  // After a session change these fields belong to the new session's send, which a late task of the
  // old one must not clear.
  if (!Current(generation)) return;
  request_cancellation_.reset();
  sending_report_id_.reset();
  Notify();
}

// ---- Session ----

Completion DiagnosticsController::SessionChanged(
    std::optional<std::string> account_id, std::optional<DiagnosticTokenProvider> token_provider,
    bool purge_previous) {
  // The old request is cancelled while its handle is still held. Dropping drain_work_ lets the new
  // session start its own pass instead of joining the old one, which stops at its next generation
  // check.
  if (request_cancellation_) request_cancellation_->Cancel();
  request_cancellation_.reset();
  sending_report_id_.reset();
  drain_work_.reset();
  CancelTimer(drain_timer_);
  CancelTimer(expiry_timer_);
  CancelTimer(incident_timer_);
  incidents_.clear();
  manual_retry_ids_.clear();
  cancelled_ids_.clear();
  ++consent_sequence_;

  generation_ = NextGeneration();
  // An empty id counts as signed out, and a token provider that comes without an account is
  // dropped below.
  if (account_id && account_id->empty()) account_id.reset();
  const std::optional<std::string> previous = std::exchange(account_id_, account_id);
  token_provider_ = account_id_ ? std::move(token_provider) : std::nullopt;

  // The mirror starts empty and automatic reports stay off until Reload has read this account's
  // stored consent.
  store_state_ = DiagnosticsStoreState();
  automatic_reports_enabled_ = false;
  consent_withdrawn_ = account_id_ && withdrawn_accounts_.contains(*account_id_);
  auth_paused_ = false;
  // Signing in again to the same account keeps the receipts and the timeline. With no previous
  // account nothing is cleared either, so events recorded before a sign-in survive it.
  if (previous && previous != account_id_) {
    // Another account (or none): nothing of the previous one's timeline or results is kept.
    event_window_.clear();
    dropped_event_count_ = 0;
    last_terminal_error_.reset();
    last_snapshot_.reset();
    receipts_.clear();
  }

  // The caller, the Bind task and session_binding_ hold the same completion, so Enqueue and Drain
  // can wait for the store to be bound before they use it.
  Completion binding;
  session_binding_ = binding;
  Detach(kArea, Bind(generation_, account_id_, purge_previous, binding));
  Notify();
  return binding;
}

QCoro::Task<> DiagnosticsController::Bind(int64_t generation, std::optional<std::string> account_id,
                                          bool purge_previous, Completion binding) {
  bool notify = true;
  std::exception_ptr failure;
  try {
    co_await store_.BindSession(std::move(account_id), generation, purge_previous);
    // Signed out or overtaken, there is nothing to load, and SessionChanged has already notified
    // the listeners of the new state.
    if (!Current(generation) || !account_id_ || !token_provider_) {
      notify = false;
    } else {
      co_await Reload(generation);
      if (!Current(generation)) {
        notify = false;
      } else {
        // The same account signed in again: what a refused session paused goes on.
        const std::vector<QueuedDiagnosticReport> reports = store_state_.reports();
        for (const QueuedDiagnosticReport& report : reports) {
          if (!report.paused_for_auth) continue;
          // The report's wait and terminal code are carried over, so that ending the pause does
          // not make it due early or bring a finished report back.
          DiagnosticReportUpdate update{.next_attempt_at = report.next_attempt_at,
                                        .terminal_code = report.terminal_code};
          co_await store_.UpdateReport(generation, report.report_id(), std::move(update));
        }
        co_await Reload(generation);
      }
    }
  } catch (...) {
    // C++ does not allow co_await inside a handler, so the tasks here store the exception and deal
    // with it after the try block.
    failure = std::current_exception();
  }
  if (failure && Current(generation)) {
    last_failure_ = DiagnosticsFailureOf(failure, kStorageFailed);
  }
  if (notify && Current(generation)) Notify();
  // Reached after success, failure and a session change alike; otherwise tasks waiting on this
  // binding would hang. It comes before ResumePending because the pass waits for it first.
  binding.Complete();
  if (Current(generation)) ResumePending();
}

// ---- The mirror ----

QCoro::Task<> DiagnosticsController::Reload(int64_t generation) {
  const codec::TypedValue reply = co_await store_.ReadState(generation);
  if (reply.IsNull()) throw DiagnosticsFailure(kStorageFailed);
  // The current mirror is handed in as the previous state, so that bodies already held can be
  // reused.
  DiagnosticsStoreState state = DiagnosticsStoreState::FromMap(reply, &store_state_);
  // A reply for an old session must not overwrite the new session's mirror or its expiry timer.
  if (!Current(generation)) co_return;
  store_state_ = std::move(state);
  // A withdrawal in this client overrides the stored consent, which may still say yes.
  automatic_reports_enabled_ = store_state_.automatic_consent() && !consent_withdrawn_;
  CancelTimer(expiry_timer_);
  const UtcInstant now = Now();
  std::optional<UtcInstant> earliest;
  for (const QueuedDiagnosticReport& report : store_state_.reports()) {
    // Reports already expired are left out: one still in the store would give a zero delay, and
    // each reload would set off the next at once.
    if (report.expires_at > now && (!earliest || report.expires_at < *earliest)) {
      earliest = report.expires_at;
    }
  }
  if (earliest) {
    expiry_timer_ = timers_.SingleShot(Until(*earliest, now), [this, generation] {
      expiry_timer_.reset();
      if (Current(generation)) Detach(kArea, ReloadOnExpiry(generation));
    });
  }
  Notify();
}

QCoro::Task<> DiagnosticsController::ReloadOnExpiry(int64_t generation) {
  std::exception_ptr failure;
  try {
    co_await Reload(generation);
  } catch (...) {
    failure = std::current_exception();
  }
  // Listeners are told even when the read failed, since PendingReports filters by the clock and so
  // drops the expired report from the old mirror.
  if (failure && Current(generation)) Notify();
}

QCoro::Task<bool> DiagnosticsController::Enqueue(FrozenDiagnosticReport report,
                                                 int64_t generation) {
  // Manual reports need a session with a token provider; automatic ones need the consent as well.
  if (!Current(generation) || !account_id_ || !token_provider_ ||
      (!report.manual() && !automatic_reports_enabled_)) {
    last_failure_ = DiagnosticsFailure(kDiagnosticSessionRequired);
    Notify();
    co_return false;
  }
  // A report prepared under one account is refused under another. The map outlives session
  // changes, which is what lets this check see the earlier account.
  if (const auto prepared = report_accounts_.find(report.report_id());
      prepared != report_accounts_.end() && prepared->second != *account_id_) {
    last_failure_ = DiagnosticsFailure(kAccountChanged);
    Notify();
    co_return false;
  }
  std::exception_ptr failure;
  try {
    // Held as a local copy because a session change replaces the member during the wait.
    const Completion binding = session_binding_;
    co_await binding.Wait();
    if (!Current(generation)) co_return false;
    if (cancelled_ids_.contains(report.report_id())) co_return false;
    // Refused from exactly 24 hours after creation: one created at 09:00 is too old at 09:00 the
    // next day.
    if (Now() >= report.created_at() + kDay) throw DiagnosticsFailure(kExpired);
    report_accounts_.insert_or_assign(report.report_id(), *account_id_);
    // The id is copied first, since the report is moved into the store call and the id is needed
    // afterwards.
    const std::string report_id = report.report_id();
    co_await store_.Enqueue(generation, std::move(report));
    if (!Current(generation)) co_return false;
    if (cancelled_ids_.contains(report_id)) {
      // The user cancelled it while it was being queued.
      co_await store_.Remove(generation, report_id);
      co_await Reload(generation);
      co_return false;
    }
    co_await Reload(generation);
    co_return Current(generation);
  } catch (...) {
    failure = std::current_exception();
  }
  if (Current(generation)) {
    last_failure_ = DiagnosticsFailureOf(failure, kStorageFailed);
    Notify();
  }
  co_return false;
}

// ---- Delivery ----

Completion DiagnosticsController::ResumePending() {
  // Nothing can be sent in this state, so the caller gets a completion that has already ended and
  // its wait returns at once.
  if (!account_id_ || !token_provider_ || auth_paused_) {
    Completion done;
    done.Complete();
    return done;
  }
  if (drain_work_) return *drain_work_;
  Completion done;
  // Recorded before the task starts, so a call made while the pass runs joins it and two passes do
  // not send side by side.
  drain_work_ = done;
  const uint64_t pass = ++drain_pass_;
  Detach(kArea, RunPass(generation_, pass, done));
  return done;
}

QCoro::Task<> DiagnosticsController::RunPass(int64_t generation, uint64_t pass, Completion done) {
  // Drain keeps its failure in last_failure_ instead of throwing it, so the completion below is
  // reached and callers waiting in Retry go on.
  co_await Drain(generation);
  done.Complete();
  // A session change dropped this pass already; a newer pass is not this one's to clear.
  if (drain_work_ && drain_pass_ == pass) drain_work_.reset();
}

QCoro::Task<> DiagnosticsController::Drain(int64_t generation) {
  // This pass works out the next wake-up itself, so the earlier one is no longer needed.
  CancelTimer(drain_timer_);
  std::exception_ptr failure;
  try {
    const Completion binding = session_binding_;
    co_await binding.Wait();
    std::optional<UtcInstant> earliest;
    UtcInstant now = Now();
    for (;;) {
      // Rechecked on every round, because the send before it may have paused the account or the
      // session may have ended.
      if (!Current(generation) || !account_id_ || !token_provider_ || auth_paused_) break;
      co_await Reload(generation);
      if (!Current(generation)) break;
      now = Now();
      // A copy keeps the state stable for the whole scan: removing an expired report suspends, and
      // the expiry timer may reload the mirror in between.
      const DiagnosticsStoreState state = store_state_;
      std::vector<QueuedDiagnosticReport> ordered = state.reports();
      std::stable_sort(ordered.begin(), ordered.end(),
                       [](const QueuedDiagnosticReport& a, const QueuedDiagnosticReport& b) {
                         // Manual reports go ahead of automatic ones, and within each group the
                         // oldest goes first.
                         if (a.manual() != b.manual()) return a.manual();
                         return a.created_at() < b.created_at();
                       });
      // The attempts of the last hour, oldest first.
      std::vector<DiagnosticRateAttempt> recent;
      for (const DiagnosticRateAttempt& attempt : state.rate_attempts()) {
        if (now - attempt.at < kHour) recent.push_back(attempt);
      }
      std::stable_sort(recent.begin(), recent.end(),
                       [](const auto& a, const auto& b) { return a.at < b.at; });
      std::vector<UtcInstant> recent_automatic;
      for (const DiagnosticRateAttempt& attempt : recent) {
        if (attempt.automatic) recent_automatic.push_back(attempt.at);
      }

      earliest.reset();
      std::optional<QueuedDiagnosticReport> chosen;
      bool stale = false;
      for (const QueuedDiagnosticReport& report : ordered) {
        if (now >= report.expires_at) {
          co_await store_.Remove(generation, report.report_id());
          if (!Current(generation)) {
            stale = true;
            break;
          }
          continue;
        }
        if (report.terminal_code || report.paused_for_auth) continue;
        if (cancelled_ids_.contains(report.report_id())) continue;
        // A report with a receipt can still be queued when removing it from the store failed after
        // delivery; skipping it avoids sending it twice.
        if (HasReceipt(report.report_id())) continue;
        if (!report.manual() && !automatic_reports_enabled_) continue;
        // A retry the user asked for lifts the limit on automatic attempts and the hourly
        // automatic limit below, but not the overall hourly limit.
        const bool user_retry = manual_retry_ids_.contains(report.report_id());
        if (!user_retry && report.automatic_attempt_count >= kMaxAutomaticDiagnosticAttempts) {
          continue;
        }
        UtcInstant due = report.next_attempt_at.value_or(now);
        if (state.retry_after_until() && *state.retry_after_until() > due) {
          due = *state.retry_after_until();
        }
        if (recent.size() >= kHourlyAttempts) {
          // Waits until the twentieth most recent attempt is an hour old. With 20 attempts, the
          // oldest at 10:05, the report is due at 11:05; with 22 the third oldest counts, and 19
          // are left in the window once it drops out.
          due = std::max(due, recent[recent.size() - kHourlyAttempts].at + kHour);
        }
        if (!user_retry && recent_automatic.size() >= kHourlyAutomaticAttempts) {
          due = std::max(
              due, recent_automatic[recent_automatic.size() - kHourlyAutomaticAttempts] + kHour);
        }
        // It would expire before its turn, so it gets no wake-up.
        if (due >= report.expires_at) continue;
        if (due <= now) {
          chosen = report;
          break;
        }
        // Collects the nearest wake-up, which is used when this scan finds nothing to send.
        if (!earliest || due < *earliest) earliest = due;
      }
      if (stale || !chosen) break;
      // The user's request is used up by this one send; if it fails, later attempts count as
      // automatic again.
      const bool user_retry = manual_retry_ids_.erase(chosen->report_id()) > 0;
      co_await Send(std::move(*chosen), generation, !user_retry);
      // The time came from a scan made before the send. If the next round stops at once, for
      // instance on an auth pause, it must not set a timer.
      earliest.reset();
    }
    if (earliest && Current(generation)) {
      drain_timer_ = timers_.SingleShot(Until(*earliest, now), [this] {
        drain_timer_.reset();
        ResumePending();
      });
    }
  } catch (...) {
    // A store failure ends the pass and skips the timer above, so delivery waits for the next
    // ResumePending.
    failure = std::current_exception();
  }
  if (Current(generation)) {
    if (failure) last_failure_ = DiagnosticsFailureOf(failure, kStorageFailed);
    request_cancellation_.reset();
    sending_report_id_.reset();
    Notify();
  }
}

QCoro::Task<> DiagnosticsController::Send(QueuedDiagnosticReport report, int64_t generation,
                                          bool automatic) {
  const DiagnosticRequestCancellation cancellation;
  // The member is a second handle to the same cancellation, through which Cancel, SessionChanged
  // and the destructor reach this send.
  request_cancellation_ = cancellation;
  sending_report_id_ = report.report_id();
  Notify();
  bool receipt_arrived = false;
  std::exception_ptr failure;
  try {
    if (!token_provider_) throw DiagnosticsFailure(kDiagnosticSessionRequired);
    const DiagnosticTokenProvider provider = *token_provider_;
    std::optional<platform::SecretBytes> token = co_await cancellation.Wait(provider());
    // Returns without EndSend, since SessionChanged has already cleared the send's fields.
    if (!Current(generation)) co_return;
    // A session without a token pauses the whole account in memory and marks the report in the
    // store; no attempt is counted.
    if (!token || token->empty()) {
      auth_paused_ = true;
      DiagnosticReportUpdate update{.paused_for_auth = true};
      co_await store_.UpdateReport(generation, report.report_id(), std::move(update));
      EndSend(generation);
      co_return;
    }
    // Recorded before the upload, so an attempt that fails or is cut off still counts towards the
    // hourly limits.
    co_await store_.MarkAttempt(Now(), automatic, generation, report.report_id());
    if (!Current(generation)) co_return;
    // The user may have cancelled while the attempt was being recorded; this is the last stop
    // before the upload.
    cancellation.Check();
    // The token goes into the upload and is wiped with it: it lives for this one send.
    DiagnosticReceipt receipt =
        co_await client_.SubmitDiagnostic(cancellation, report.body, std::move(*token));
    if (Current(generation) && !cancellation.IsCancelled()) {
      receipt_arrived = true;
      // A newer receipt for the same report replaces the older one and moves to the end, so the
      // front holds the oldest and is dropped beyond ten.
      std::erase_if(receipts_, [&](const DiagnosticReceipt& known) {
        return known.client_report_id == receipt.client_report_id;
      });
      receipts_.push_back(std::move(receipt));
      if (receipts_.size() > kMaxDiagnosticReceipts) receipts_.erase(receipts_.begin());
      co_await store_.Remove(generation, report.report_id());
      if (Current(generation)) last_failure_.reset();
    }
    EndSend(generation);
    co_return;
  } catch (...) {
    failure = std::current_exception();
  }
  // A cancelled send is not a delivery failure: it leaves last_failure_ alone and schedules no
  // back-off.
  if (!Current(generation) || cancellation.IsCancelled()) {
    EndSend(generation);
    co_return;
  }
  // The service has the report and only the clean-up failed, so this is recorded as a storage
  // failure and no new attempt is scheduled.
  if (receipt_arrived) {
    last_failure_ = DiagnosticsFailure(kStorageFailed);
    EndSend(generation);
    co_return;
  }
  co_await SendFailed(report, generation, failure);
}

QCoro::Task<> DiagnosticsController::SendFailed(const QueuedDiagnosticReport& report,
                                                int64_t generation, std::exception_ptr failure) {
  last_failure_ = DeliveryFailureOf(failure);
  const std::optional<ApiException> api = AsApiException(failure);
  std::exception_ptr bookkeeping;
  try {
    // Tested before the terminal check, which would count 401 among the 4xx codes and end a report
    // that a new sign-in can still deliver.
    if (api && api->diagnostic_http_status() == 401) {
      auth_paused_ = true;
      DiagnosticReportUpdate update{.paused_for_auth = true};
      co_await store_.UpdateReport(generation, report.report_id(), std::move(update));
    } else {
      const bool terminal = api && IsTerminal(*api);
      // The service's own wait comes first. Otherwise the back-off uses the count copied before
      // this attempt was marked, so a first failure gives n = 0 and 30 to 38 s.
      const seconds delay =
          api && api->retry_after_seconds()
              ? seconds(*api->retry_after_seconds())
              : DiagnosticBackOff(report.automatic_attempt_count, RandomUnit(random_));
      const UtcInstant now = Now();
      DiagnosticReportUpdate update;
      // A 429 or 503 with a wait holds back the whole account: after "120 s" no queued report is
      // due for two minutes.
      if (api && api->diagnostic_http_status() &&
          (api->status_code() == 429 || api->status_code() == 503) && api->retry_after_seconds()) {
        update.account_retry_after = now + delay;
      }
      if (terminal) {
        update.terminal_code = last_failure_->code();
      } else {
        // At least one second, so a wait of zero from the service cannot make the pass resend in a
        // tight loop.
        update.next_attempt_at = now + std::max<seconds>(delay, seconds(1));
      }
      co_await store_.UpdateReport(generation, report.report_id(), std::move(update));
    }
  } catch (...) {
    bookkeeping = std::current_exception();
  }
  // Done before the rethrow, so that the send in flight is cleared even when the store update
  // failed.
  EndSend(generation);
  // The pass records it.
  if (bookkeeping) std::rethrow_exception(bookkeeping);
}

// ---- The user's operations ----

QCoro::Task<bool> DiagnosticsController::Retry(std::string report_id) {
  const auto& reports = store_state_.reports();
  const bool retryable =
      std::any_of(reports.begin(), reports.end(), [&](const QueuedDiagnosticReport& report) {
        return report.report_id() == report_id && !report.terminal_code && !report.paused_for_auth;
      });
  if (!account_id_ || !token_provider_ || auth_paused_ || !retryable) co_return false;
  // Taken before the wait, so that a session change during the pass makes the result false.
  const int64_t generation = generation_;
  manual_retry_ids_.insert(report_id);
  // Lifts an earlier cancellation, which would otherwise make the pass skip the report.
  cancelled_ids_.erase(report_id);
  const Completion pass = ResumePending();
  co_await pass.Wait();
  co_return Current(generation) && HasReceipt(report_id);
}

QCoro::Task<> DiagnosticsController::Cancel(std::string report_id) {
  if (sending_report_id_ == report_id && request_cancellation_) request_cancellation_->Cancel();
  manual_retry_ids_.erase(report_id);
  // Set before the store is asked, so that a running pass skips the report and an Enqueue still
  // under way notices and removes it again.
  cancelled_ids_.insert(report_id);
  const int64_t generation = generation_;
  std::exception_ptr failure;
  try {
    co_await store_.Remove(generation, report_id);
    co_await Reload(generation);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && Current(generation)) last_failure_ = DiagnosticsFailureOf(failure, kStorageFailed);
  Notify();
}

std::vector<QueuedDiagnosticReport> DiagnosticsController::PendingReports() const {
  const UtcInstant now = Now();
  std::vector<QueuedDiagnosticReport> pending;
  for (const QueuedDiagnosticReport& report : store_state_.reports()) {
    if (report.expires_at <= now || HasReceipt(report.report_id())) continue;
    QueuedDiagnosticReport shown = report;
    // The marks go on the copy alone; the mirror keeps what the store said. A cancelled report
    // whose removal is pending or failed is therefore shown as cancelled.
    if (auth_paused_) shown.paused_for_auth = true;
    if (cancelled_ids_.contains(report.report_id())) shown.terminal_code = kDiagnosticCancelled;
    pending.push_back(std::move(shown));
  }
  return pending;
}

}  // namespace kivovpn::app
