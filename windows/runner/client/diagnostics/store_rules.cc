/*
 * Applies each queue operation to a state in memory and reports the outcome as a code or as a flag
 * to write it back. BindStoreAccount or BindSession ties the state to an account, and enqueueing
 * relies on that binding. EnqueueReport and MarkReportAttempt check the clock and purge before
 * they decide, so their limits are measured against current entries only. Nothing here does file
 * access; the caller reads and writes the state.
 */
#include "windows/runner/client/diagnostics/store_rules.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "windows/runner/client/diagnostics/store_codes.h"
#include "windows/runner/client/diagnostics/store_state_codec.h"

namespace kivovpn::client::diagnostics {
namespace {

using codec::TypedValue;
using codec::TypedValueList;
using codec::TypedValueMap;

std::optional<size_t> FindReport(const PendingStoreState& state, std::string_view report_id) {
  for (size_t i = 0; i < state.reports.size(); ++i) {
    if (state.reports[i].report_id == report_id) return i;
  }
  return std::nullopt;
}

// Drops the reports the predicate picks, in place; true when one went.
template <typename Predicate>
bool DropReports(PendingStoreState& state, Predicate pick) {
  bool dropped = false;
  // Runs from the back, so a drop shifts only reports already visited. An empty queue ends the
  // loop at once, before the unsigned index is used.
  for (size_t i = state.reports.size(); i-- > 0;) {
    if (pick(state.reports[i])) {
      state.DropReport(i);
      dropped = true;
    }
  }
  return dropped;
}

// A new report must arrive without any delivery history, so a caller cannot preset its attempts or
// its pause.
bool IsFresh(const PendingReport& report) {
  return report.attempts == 0 && report.automatic_attempts == 0 && report.next_attempt_at == 0 &&
         !report.paused_for_auth && report.terminal_code.empty();
}

// Leaves out the delivery fields, so a report enqueued again still matches after attempts were
// made on it.
bool SameContent(const PendingReport& a, const PendingReport& b) {
  return a.body == b.body && a.created_at == b.created_at && a.manual == b.manual &&
         a.expires_at == b.expires_at;
}

TypedValue TimeOrNull(int64_t time) { return time == 0 ? TypedValue() : TypedValue(time); }

}  // namespace

bool IsStoreClockValid(const PendingStoreState& state, int64_t now) {
  // The range test runs first, which also keeps the sum from overflowing. With a mark of
  // 1,000,000,300,000, a reading of 1,000,000,000,000 is still valid and one millisecond less is
  // not.
  return IsStoreTimeInRange(now) && now + kClockToleranceMs >= state.clock_high_water;
}

bool PurgeStoreState(PendingStoreState& state, int64_t now) {
  // Taken once, before the high-water mark can move below.
  const bool clock_valid = IsStoreClockValid(state, now);
  bool changed = false;
  if (!clock_valid) {
    // Noted before the drop, which would make the queue look empty. The mark itself stays as it
    // is, so the clock remains invalid until it catches up or the store is bound anew.
    changed = !state.reports.empty() || state.automatic_consent;
    DropReports(state, [](const PendingReport&) { return true; });
    state.automatic_consent = false;
  } else {
    // A report that expires exactly now is already gone.
    changed = DropReports(state, [now](const PendingReport& r) { return r.expires_at <= now; });
  }
  if (state.retry_after_until != 0 && now >= state.retry_after_until) {
    state.retry_after_until = 0;
    changed = true;
  }
  const size_t attempts = state.rate_attempts.size();
  // An attempt exactly 3,600,000 ms old is dropped, one a millisecond younger stays.
  // MarkReportAttempt relies on this and counts the remaining entries without looking at their
  // times.
  std::erase_if(state.rate_attempts,
                [now](const RateAttempt& a) { return a.at <= now - kRateWindowMs; });
  if (state.rate_attempts.size() != attempts) changed = true;
  // The mark only rises here, and only on a valid reading; an out-of-range one would otherwise be
  // stored and make the state invalid.
  if (clock_valid && now > state.clock_high_water) {
    state.clock_high_water = now;
    return true;
  }
  return changed;
}

std::string BindStoreAccount(PendingStoreState& state, std::string_view account_id, int64_t now) {
  // The first account to arrive claims an unbound store, and the mark starts from the current
  // reading.
  if (state.account_id.empty()) {
    state.account_id = account_id;
    state.clock_high_water = now;
  }
  return state.account_id == account_id ? std::string() : std::string(kOperationCancelled);
}

bool PurgePreviousSession(PendingStoreState& state) {
  if (state.account_id.empty()) return false;
  // The account id, the retry-after and the rate attempts stay, so the same account does not
  // regain its allowance by starting a new session.
  DropReports(state, [](const PendingReport&) { return true; });
  state.automatic_consent = false;
  // True even if there was nothing to drop; being bound is enough.
  return true;
}

RuleResult BindSession(PendingStoreState& state, std::string_view account_id, int64_t now,
                       bool changed) {
  if (account_id.empty()) return {};
  // The same account keeps its queue, and a write is needed only if the purge altered something.
  if (state.account_id == account_id) return {.code = {}, .write = changed};
  // Another account starts from nothing: no report, consent, rate attempt or retry-after carries
  // over.
  state.Reset();
  state.account_id = account_id;
  state.clock_high_water = now;
  return {.code = {}, .write = true};
}

bool ClearReports(PendingStoreState& state, std::string_view account_id, bool revoke_consent) {
  // The empty test is needed because an empty argument would equal the id of an unbound store.
  if (state.account_id.empty() || state.account_id != account_id) return false;
  DropReports(state, [](const PendingReport&) { return true; });
  if (revoke_consent) state.automatic_consent = false;
  return true;
}

void SetConsent(PendingStoreState& state, bool enabled) {
  state.automatic_consent = enabled;
  if (!enabled) DropReports(state, [](const PendingReport& r) { return !r.manual; });
}

std::string EnqueueReport(PendingStoreState& state, PendingReport& report, int64_t now) {
  // The destructor runs on every return below. On success the body has been moved into the queue
  // by then, so only the caller's leftover is cleared.
  struct WipeOnExit {
    PendingReport& report;
    ~WipeOnExit() { report.body.clear(); }
  } wipe{report};

  // An unbound state fails here too, so the account must be bound first.
  if (!IsValidStoreAccountId(state.account_id) || !report.IsValid() || !IsFresh(report)) {
    return std::string(kInvalidArgument);
  }
  // Must come before the purge, which on an invalid clock would drop every report and the consent.
  if (!IsStoreClockValid(state, now)) return std::string(kStorageClockInvalid);
  PurgeStoreState(state, now);
  // The lifetime bound counts from the later of now and the creation time, so a report made just
  // before the clock stepped back a little is still taken.
  if (report.expires_at <= now || report.created_at > now + kClockToleranceMs ||
      report.expires_at > std::max(now, report.created_at) + kMaxReportLifetimeMs) {
    // Example: for a report created 60,000 ms ahead of now with the full lifetime of 86,400,000
    // ms, counting from now alone would refuse it by 60,000 ms; counting from its creation accepts
    // it.
    return std::string(kDiagnosticExpired);
  }
  if (!report.manual && !state.automatic_consent) return std::string(kDiagnosticConsentRequired);
  // Looked up before the limits, so repeating an enqueue succeeds without a second entry even when
  // the queue is full. The same id with other content is a conflict.
  if (const std::optional<size_t> known = FindReport(state, report.report_id)) {
    return SameContent(state.reports[*known], report) ? std::string()
                                                      : std::string(kDiagnosticConflict);
  }

  // The candidate (the state with the report appended) is judged by its sizes alone, so nothing
  // is copied or changed until it fits.
  std::vector<bool> evicted(state.reports.size(), false);
  size_t count = state.reports.size() + 1;
  uint64_t bodies = report.body.size();
  for (const PendingReport& r : state.reports) bodies += r.body.size();
  // Appending adds exactly the report's own encoded size, because the report count is a
  // fixed-width field.
  uint64_t encoded = EncodedStoreStateSize(state) + EncodedReportSize(report);
  // Example: ten small reports plus a new manual one make 11, so the oldest automatic report is
  // marked, the count falls to 10 and the loop ends.
  while (count > kMaxReports || bodies > kMaxTotalBodyBytes || encoded > kMaxStorePlaintextBytes) {
    std::optional<size_t> oldest;
    // An automatic report never evicts anything. On equal creation times the strict comparison
    // picks the one inserted first.
    if (report.manual) {
      for (size_t i = 0; i < state.reports.size(); ++i) {
        const PendingReport& r = state.reports[i];
        if (!evicted[i] && !r.manual &&
            (!oldest || r.created_at < state.reports[*oldest].created_at)) {
          oldest = i;
        }
      }
    }
    // Evictions are only marks so far, so a refusal leaves the purged queue complete.
    if (!oldest) return std::string(kDiagnosticQueueFull);
    evicted[*oldest] = true;
    --count;
    bodies -= state.reports[*oldest].body.size();
    encoded -= EncodedReportSize(state.reports[*oldest]);
  }
  // Going backwards keeps the marks aligned with the indexes still to be visited.
  for (size_t i = state.reports.size(); i-- > 0;) {
    if (evicted[i]) state.DropReport(i);
  }
  state.reports.push_back(std::move(report));
  return {};
}

std::string MarkReportAttempt(PendingStoreState& state, std::string_view report_id, bool automatic,
                              int64_t now) {
  if (!IsStoreClockValid(state, now)) return std::string(kStorageClockInvalid);
  PurgeStoreState(state, now);
  // Applies to the whole account, before the report is looked up. Zero means no wait and never
  // blocks.
  if (now < state.retry_after_until) return std::string(kDiagnosticRateLimited);
  // The purge has run, so an expired report is answered as not found.
  const std::optional<size_t> index = FindReport(state, report_id);
  if (!index) return std::string(kDiagnosticNotFound);
  PendingReport& report = state.reports[*index];
  if (report.paused_for_auth || !report.terminal_code.empty() || now < report.next_attempt_at) {
    return std::string(kDiagnosticNotReady);
  }
  // A manual report may be retried automatically without consent, but the cap on automatic
  // attempts holds for it as well.
  if (automatic && ((!report.manual && !state.automatic_consent) ||
                    report.automatic_attempts >= kMaxAutomaticReportAttempts)) {
    return std::string(kDiagnosticConsentRequired);
  }
  const size_t automatic_held =
      static_cast<size_t>(std::count_if(state.rate_attempts.begin(), state.rate_attempts.end(),
                                        [](const RateAttempt& a) { return a.automatic; }));
  // Automatic attempts count towards both limits. With 10 automatic and 9 manual ones held,
  // another automatic attempt is refused while a manual one still passes as the twentieth. The
  // total also keeps the list within what IsValid accepts.
  if (state.rate_attempts.size() >= kMaxAttemptsPerWindow ||
      (automatic && automatic_held >= kMaxAutomaticAttemptsPerWindow) ||
      report.attempts >= kMaxReportAttempts) {
    return std::string(kDiagnosticRateLimited);
  }
  ++report.attempts;
  // Raised together with the total, since IsValid requires automatic attempts not to exceed it.
  if (automatic) ++report.automatic_attempts;
  state.rate_attempts.push_back({.at = now, .automatic = automatic});
  return {};
}

std::string ApplyReportUpdate(PendingStoreState& state, std::string_view report_id,
                              int64_t next_attempt_at, bool paused_for_auth,
                              std::string_view terminal_code, int64_t account_retry_after) {
  // All arguments are checked before the first change, so a refused update leaves the state
  // untouched.
  if ((next_attempt_at != 0 && !IsStoreTimeInRange(next_attempt_at)) ||
      (account_retry_after != 0 && !IsStoreTimeInRange(account_retry_after)) ||
      !IsValidTerminalCode(terminal_code)) {
    return std::string(kInvalidArgument);
  }
  const std::optional<size_t> index = FindReport(state, report_id);
  if (!index) return std::string(kDiagnosticNotFound);
  // The wait can only grow here: an earlier time or zero does not shorten it.
  state.retry_after_until = std::max(state.retry_after_until, account_retry_after);
  PendingReport& report = state.reports[*index];
  // These three fields are replaced as a whole, so passing zero, false and empty text clears what
  // was set before.
  report.next_attempt_at = next_attempt_at;
  report.paused_for_auth = paused_for_auth;
  report.terminal_code = terminal_code;
  return {};
}

void RemoveReport(PendingStoreState& state, std::string_view report_id) {
  DropReports(state, [report_id](const PendingReport& r) { return r.report_id == report_id; });
}

TypedValue BuildStoreStateReply(const PendingStoreState& state) {
  TypedValueList reports;
  for (const PendingReport& r : state.reports) {
    // The counters fit a signed 32-bit value because their limits are 100 and 5. An absent time or
    // terminal code becomes a null value, not zero or empty text.
    reports.emplace_back(TypedValueMap{
        {"report_id", r.report_id},
        {"body", std::vector<uint8_t>(r.body.begin(), r.body.end())},
        {"created_at", r.created_at},
        {"expires_at", r.expires_at},
        {"manual", r.manual},
        {"attempts", static_cast<int32_t>(r.attempts)},
        {"automatic_attempts", static_cast<int32_t>(r.automatic_attempts)},
        {"next_attempt_at", TimeOrNull(r.next_attempt_at)},
        {"paused_for_auth", r.paused_for_auth},
        {"terminal_code", r.terminal_code.empty() ? TypedValue() : TypedValue(r.terminal_code)},
    });
  }
  TypedValueList attempts;
  for (const RateAttempt& a : state.rate_attempts) {
    attempts.emplace_back(TypedValueMap{{"at", a.at}, {"automatic", a.automatic}});
  }
  return TypedValue(TypedValueMap{
      {"reports", std::move(reports)},
      {"rate_attempts", std::move(attempts)},
      {"automatic_consent", state.automatic_consent},
      {"notice_version", static_cast<int32_t>(state.notice_version)},
      {"retry_after_until", TimeOrNull(state.retry_after_until)},
  });
}

}  // namespace kivovpn::client::diagnostics
