// Reads arbitrary typed-value bytes as the store's readState reply. Only a FormatError may come
// out; an accepted state holds the queue's limits, and reading it again with itself as the
// previous state (every body reused) gives the same state.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <span>
#include <string>

#include "app/diagnostics/queue/diagnostics_store_state.h"
#include "app/runtime/failure.h"
#include "windows/runner/common/codec/typed_value_serializer.h"

namespace {

using namespace kivovpn::app;

// Aborts rather than throws: the fuzz engine counts the abort as a crash, the check stays in
// builds without assert, and the FormatError handler cannot swallow it.
void Require(bool condition) {
  if (!condition) std::abort();
}

void CheckLimits(const DiagnosticsStoreState& state) {
  Require(state.reports().size() <= kMaxQueuedDiagnosticReports);
  std::set<std::string> ids;
  for (const QueuedDiagnosticReport& report : state.reports()) {
    // insert reports false for an id already in the set, so two queued reports with one id abort
    // here.
    Require(ids.insert(report.report_id()).second);
    Require(report.attempts >= report.automatic_attempt_count);
    Require(report.automatic_attempt_count >= 0 &&
            report.automatic_attempt_count <= kMaxAutomaticDiagnosticAttempts);
    // Channel times are whole milliseconds while a creation time can be finer, so an expiry may
    // lie just under a millisecond before it: 10 ms against 10.25 ms passes, as 10 > 9.25.
    Require(report.expires_at > report.created_at() - std::chrono::milliseconds(1));
    Require(report.expires_at - report.created_at() <=
            std::chrono::milliseconds(kDiagnosticLifetimeMs));
  }
}

bool SameState(const DiagnosticsStoreState& a, const DiagnosticsStoreState& b) {
  // The sizes are compared first, so the loop below can index both lists with one counter.
  if (a.automatic_consent() != b.automatic_consent() || a.reports().size() != b.reports().size() ||
      a.rate_attempts().size() != b.rate_attempts().size() ||
      a.retry_after_until() != b.retry_after_until()) {
    return false;
  }
  for (size_t i = 0; i < a.reports().size(); ++i) {
    const QueuedDiagnosticReport& x = a.reports()[i];
    const QueuedDiagnosticReport& y = b.reports()[i];
    if (x.report_id() != y.report_id() || x.expires_at != y.expires_at ||
        x.attempts != y.attempts || x.automatic_attempt_count != y.automatic_attempt_count ||
        x.next_attempt_at != y.next_attempt_at || x.paused_for_auth != y.paused_for_auth ||
        x.terminal_code != y.terminal_code) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const kivovpn::codec::TypedValueSerializer serializer;
  size_t position = 0;
  const kivovpn::codec::TypedValue reply =
      serializer.ReadValue(std::span<const uint8_t>(data, size), position);
  try {
    const DiagnosticsStoreState state = DiagnosticsStoreState::FromMap(reply);
    CheckLimits(state);
    Require(SameState(state, DiagnosticsStoreState::FromMap(reply, &state)));
  } catch (const FormatError&) {
  }
  // Accepted and refused inputs both return 0, the normal result of a libFuzzer target; an
  // exception other than FormatError leaves the function and ends the run.
  return 0;
}
