/*
 * Turns the record of one connect attempt into a single log line of key=value fields.
 * FormatConnectionAttemptLine puts the time, area and event in front and the line end behind;
 * FormatConnectionAttempt builds the fields between them and has StageName pick the word for the
 * stage. Nothing is kept here between calls.
 */
#include "windows/runner/service/wireguard/connection_attempt.h"

#include <string_view>

#include "windows/runner/common/diagnostic_words/attempt_log_fields.h"
#include "windows/runner/common/native_diagnostics/native_log_line.h"

namespace kivovpn::wireguard {
namespace {

using attempt_log::kEngineStageWords;
using native_diagnostics::AppendNativeLogField;

// The engine's stage words, of which a WireGuard attempt passes four.
std::string_view StageName(AttemptStage stage) {
  // Stage numbers are not positions in the word table: kPeerReady is 2 and takes word 2, but
  // kConnected is 3 and takes word 7, so the enum value must not be used as an index.
  switch (stage) {
    case AttemptStage::kAdapterOpen:
      return kEngineStageWords[1];
    case AttemptStage::kPeerReady:
      return kEngineStageWords[2];
    case AttemptStage::kConnected:
      return kEngineStageWords[7];
    // kStarting and any value outside the enum land here, so each snapshot gets a stage word.
    default:
      return kEngineStageWords[0];
  }
}

}  // namespace

std::string FormatConnectionAttempt(const ConnectionAttemptSnapshot& snapshot) {
  // Joined by hand because it begins the string: no space goes before it, and the line formatter
  // supplies its own.
  std::string out =
      std::string(attempt_log::kCandidates) + "=" + std::to_string(snapshot.candidates);
  AppendNativeLogField(out, attempt_log::kCandidateIndex, snapshot.candidate_index);
  AppendNativeLogField(out, attempt_log::kStage, StageName(snapshot.stage));
  AppendNativeLogField(out, attempt_log::kHandshake, snapshot.handshake ? 1 : 0);
  AppendNativeLogField(out, attempt_log::kSuccess, snapshot.success ? 1 : 0);
  AppendNativeLogField(out, attempt_log::kElapsedMs, snapshot.elapsed_ms);
  AppendNativeLogField(out, attempt_log::kBudgetMs, snapshot.budget_ms);
  AppendNativeLogField(out, attempt_log::kServiceStartMs, snapshot.service_start_ms);
  AppendNativeLogField(out, attempt_log::kHandshakeWaitMs, snapshot.handshake_wait_ms);
  AppendNativeLogField(out, attempt_log::kStopMs, snapshot.stop_ms);
  AppendNativeLogField(out, attempt_log::kTxBytes, snapshot.tx_bytes);
  AppendNativeLogField(out, attempt_log::kRxBytes, snapshot.rx_bytes);
  AppendNativeLogField(out, attempt_log::kStatsReads, snapshot.stats_reads);
  return out;
}

std::string FormatConnectionAttemptLine(native_diagnostics::UtcTime time,
                                        const ConnectionAttemptSnapshot& snapshot) {
  return native_diagnostics::FormatNativeLogTime(time) +
         " area=wireguard event=connection_attempt_snapshot " + FormatConnectionAttempt(snapshot) +
         "\r\n";
}

}  // namespace kivovpn::wireguard
