// The report queue as the desktop client's store answers readState: consent, the queued reports
// with their delivery bookkeeping, the attempts of the last hour and the account-wide wait, read
// and checked from the channel's typed value. Qt-free, so the fuzz build reaches it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/model/models.h"
#include "app/model/report/diagnostic_support_check.h"
#include "app/model/report/frozen_diagnostic_report.h"
#include "windows/runner/common/codec/typed_value.h"

namespace kivovpn::app {

// The channel's times: whole milliseconds since the epoch, rounded toward minus infinity.
int64_t ToChannelMilliseconds(UtcInstant time);
// None when the count of microseconds would not fit the time type.
std::optional<UtcInstant> FromChannelMilliseconds(int64_t milliseconds);

struct DiagnosticRateAttempt {
  UtcInstant at;
  bool automatic = false;
};

struct QueuedDiagnosticReport {
  FrozenDiagnosticReport body;
  UtcInstant expires_at = {};
  int64_t attempts = 0;
  int64_t automatic_attempt_count = 0;
  std::optional<UtcInstant> next_attempt_at = std::nullopt;
  bool paused_for_auth = false;
  std::optional<std::string> terminal_code = std::nullopt;

  const std::string& report_id() const { return body.report_id(); }
  bool manual() const { return body.manual(); }
  UtcInstant created_at() const { return body.created_at(); }
};

class DiagnosticsStoreState {
 public:
  // Consent off, no reports, no attempts, no account-wide wait.
  DiagnosticsStoreState() = default;

  // Reads a readState reply; FormatError with the queue's fixed messages, or the report body's
  // own. A body whose id and bytes equal a report of `previous` reuses that parsed report, so a
  // state read again after every send parses each body once. `support` checks a full report's
  // support bundle, as the report model does.
  static DiagnosticsStoreState FromMap(const codec::TypedValue& reply,
                                       const DiagnosticsStoreState* previous = nullptr,
                                       DiagnosticSupportCheck support = CheckDiagnosticSupport);

  bool automatic_consent() const { return automatic_consent_; }
  // In the store's order.
  const std::vector<QueuedDiagnosticReport>& reports() const { return reports_; }
  const std::vector<DiagnosticRateAttempt>& rate_attempts() const { return rate_attempts_; }
  const std::optional<UtcInstant>& retry_after_until() const { return retry_after_until_; }

 private:
  bool automatic_consent_ = false;
  std::vector<QueuedDiagnosticReport> reports_;
  std::vector<DiagnosticRateAttempt> rate_attempts_;
  std::optional<UtcInstant> retry_after_until_;
};

inline constexpr size_t kMaxQueuedDiagnosticReports = 10;
inline constexpr uint64_t kMaxQueuedDiagnosticBytes = 20'971'520;
inline constexpr int64_t kMaxAutomaticDiagnosticAttempts = 5;
inline constexpr int64_t kDiagnosticLifetimeMs = 86'400'000;

}  // namespace kivovpn::app
