// The rules that change the pending-report queue, each a pure function of the state just read and
// of one clock reading `now` (milliseconds since the epoch): the clock check, the purge, the
// account binding, consent, enqueue, delivery attempts, updates and the readState reply.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "windows/runner/client/diagnostics/pending_store_state.h"
#include "windows/runner/common/codec/typed_value.h"

namespace kivovpn::client::diagnostics {

// How far the clock may lie behind the high-water mark, and a report's creation ahead of now.
inline constexpr int64_t kClockToleranceMs = 300'000;
inline constexpr int64_t kRateWindowMs = 3'600'000;
inline constexpr size_t kMaxAttemptsPerWindow = 20;
inline constexpr size_t kMaxAutomaticAttemptsPerWindow = 10;

// A rule's outcome: its code (empty for success) and whether the state is to be written back.
struct RuleResult {
  std::string code;
  bool write = false;
};

// now in range and now + kClockToleranceMs >= the high-water mark.
bool IsStoreClockValid(const PendingStoreState& state, int64_t now);

// Drops expired reports (all of them, and consent, on an invalid clock), an elapsed retry-after
// and rate attempts older than the window, and raises the high-water mark. True when it changed
// something.
bool PurgeStoreState(PendingStoreState& state, int64_t now);

// The binding every operation but bindSession starts with: an unbound store takes the account;
// a store bound to another account answers operation_cancelled.
std::string BindStoreAccount(PendingStoreState& state, std::string_view account_id, int64_t now);

// bindSession's first stage (purge_previous): a bound store loses its reports and consent. True
// when it is to be written at once.
bool PurgePreviousSession(PendingStoreState& state);
// bindSession's second stage. `changed`: whether the purge changed the state.
RuleResult BindSession(PendingStoreState& state, std::string_view account_id, int64_t now,
                       bool changed);

// clear's first stage: a store bound to the same account loses its reports (and consent when
// revoked). True when it is to be written at once.
bool ClearReports(PendingStoreState& state, std::string_view account_id, bool revoke_consent);

// Sets consent; withdrawing it drops the automatic reports.
void SetConsent(PendingStoreState& state, bool enabled);

// Takes the new report over; its body is wiped in the caller's copy on every outcome. A manual
// report evicts automatic ones, oldest first, until the queue's limits hold.
std::string EnqueueReport(PendingStoreState& state, PendingReport& report, int64_t now);

std::string MarkReportAttempt(PendingStoreState& state, std::string_view report_id, bool automatic,
                              int64_t now);

std::string ApplyReportUpdate(PendingStoreState& state, std::string_view report_id,
                              int64_t next_attempt_at, bool paused_for_auth,
                              std::string_view terminal_code, int64_t account_retry_after);

// Drops every report with that id (none is fine).
void RemoveReport(PendingStoreState& state, std::string_view report_id);

// The reply of readState; never holds the account id or the high-water mark.
codec::TypedValue BuildStoreStateReply(const PendingStoreState& state);

}  // namespace kivovpn::client::diagnostics
