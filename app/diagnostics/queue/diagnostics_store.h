// The module's end of the "kivovpn/diagnostics_store" channel: the store's operations with their
// argument maps, every one stamped with the session generation. Calls go out one at a time in
// the order they were made, so a burst of them (an incident flush queues several reports at
// once) never meets the desktop client's limit on calls in flight.
#pragma once

#include <QCoro/QCoroTask>
#include <cstdint>
#include <optional>
#include <string>

#include "app/model/models.h"
#include "app/model/report/frozen_diagnostic_report.h"
#include "app/runtime/channel_client.h"
#include "app/runtime/completion.h"
#include "windows/runner/common/codec/typed_value.h"

namespace kivovpn::app {

inline constexpr char kDiagnosticsStoreChannel[] = "kivovpn/diagnostics_store";

// What updateReport sets: every key is sent, a missing value as null (the pause flag as false).
struct DiagnosticReportUpdate {
  std::optional<UtcInstant> next_attempt_at = std::nullopt;
  std::optional<UtcInstant> account_retry_after = std::nullopt;
  bool paused_for_auth = false;
  std::optional<std::string> terminal_code = std::nullopt;
};

class DiagnosticsStore {
 public:
  explicit DiagnosticsStore(ChannelClient& channels) : channels_(channels) { last_.Complete(); }
  DiagnosticsStore(const DiagnosticsStore&) = delete;
  DiagnosticsStore& operator=(const DiagnosticsStore&) = delete;

  // Each ends when the desktop client answered, with ChannelError for its error triple. Only
  // readState's answer is kept.
  QCoro::Task<codec::TypedValue> ReadState(int64_t generation);
  QCoro::Task<> BindSession(std::optional<std::string> account_id, int64_t generation,
                            bool purge_previous);
  QCoro::Task<> SetConsent(bool enabled, int64_t generation);
  // A fresh record of the report: lives a day from its creation, no attempt yet.
  QCoro::Task<> Enqueue(int64_t generation, FrozenDiagnosticReport report);
  QCoro::Task<> MarkAttempt(UtcInstant at, bool automatic, int64_t generation,
                            std::string report_id);
  QCoro::Task<> UpdateReport(int64_t generation, std::string report_id,
                             DiagnosticReportUpdate update);
  QCoro::Task<> Remove(int64_t generation, std::string report_id);

 private:
  // Queues the call behind the ones made before it.
  QCoro::Task<codec::TypedValue> Call(std::string method, codec::TypedValueMap arguments);
  QCoro::Task<codec::TypedValue> CallAfter(Completion previous, Completion done, std::string method,
                                           codec::TypedValueMap arguments);

  ChannelClient& channels_;
  // Done when the last call made so far has been answered.
  Completion last_;
};

}  // namespace kivovpn::app
