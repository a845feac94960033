/*
 * Turns an attempt's or a clean-up's state into one line of text: time, area and event first, then
 * the named fields in a fixed order, then CR LF. The figures come from a progress snapshot, from
 * the session's command control and from what the caller measured. Nothing is written to a log
 * here; the caller gets the string and can ask IsCleanupLineDue whether a clean-up line should go
 * out.
 */
#include "windows/runner/service/openvpn/openvpn_attempt_log.h"

#include <array>

#include "windows/runner/common/diagnostic_words/attempt_log_fields.h"
#include "windows/runner/common/diagnostic_words/network_command_kind.h"
#include "windows/runner/common/native_diagnostics/native_log_line.h"
#include "windows/runner/service/openvpn/openvpn_status.h"

namespace kivovpn::openvpn {
namespace {

using native_diagnostics::AppendNativeLogField;

using attempt_log::kEngineStageWords;
// Indexed by progress stage, so both order and length matter: stages 2, 3 and 4 share the
// handshake word, 5 gives addresses_apply and 7 completed. A new stage needs its entry at the same
// position.
constexpr std::array<std::string_view, 8> kPhaseWords = {
    "tunnel_start", "adapter_create",  "handshake",    "handshake",
    "handshake",    "addresses_apply", "routes_apply", "completed"};

}  // namespace

std::string_view EngineStageWord(uint32_t stage) {
  // The bound comes from the table itself, so an unknown stage falls back to entry 0 and never
  // reads past the end.
  return stage < kEngineStageWords.size() ? kEngineStageWords[stage] : kEngineStageWords[0];
}

std::string_view EnginePhaseWord(uint32_t stage) {
  return stage < kPhaseWords.size() ? kPhaseWords[stage] : kPhaseWords[0];
}

std::string FormatOpenVpnAttemptLine(native_diagnostics::UtcTime time,
                                     const network::EngineProgressSnapshot& progress,
                                     const network::CommandControl& control,
                                     const AttemptOutcome& outcome) {
  std::string out = native_diagnostics::FormatNativeLogTime(time);
  out += " area=openvpn event=connection_attempt_snapshot";
  AppendNativeLogField(out, attempt_log::kPeerReady, progress.peer_ready);
  AppendNativeLogField(out, attempt_log::kSendAttempts, progress.send_attempts);
  AppendNativeLogField(out, attempt_log::kSendOk, progress.sends_completed);
  AppendNativeLogField(out, attempt_log::kSendFailed, progress.sends_failed);
  AppendNativeLogField(out, attempt_log::kReceived, progress.packets_received);
  AppendNativeLogField(out, attempt_log::kReconnects, progress.reconnects);
  AppendNativeLogField(out, attempt_log::kStage, EngineStageWord(progress.highest_stage));
  AppendNativeLogField(out, attempt_log::kLastEvent, progress.last_event);
  AppendNativeLogField(out, attempt_log::kFirstError, progress.first_error);
  AppendNativeLogField(out, attempt_log::kLastError, progress.last_error);
  // The status is reduced to a class here. The caller must pass the code as it stood before the
  // stop, since the stop and what follows it can set another one.
  AppendNativeLogField(out, attempt_log::kFailureBeforeStop, ClassifyOpenVpnStatus(outcome.code));
  // The control's values are loaded one at a time, not as a set. While the worker still runs,
  // neighbouring fields can therefore come from slightly different moments.
  AppendNativeLogField(out, attempt_log::kCommandFailed, control.command_failure_seen.load());
  AppendNativeLogField(out, attempt_log::kSuccess, outcome.success);
  AppendNativeLogField(out, attempt_log::kWorkerException, outcome.worker_exception);
  AppendNativeLogField(out, attempt_log::kEngineConnectMs, outcome.connect_ms);
  AppendNativeLogField(out, attempt_log::kSetupCommandsMs, control.setup_actions_ms.load());
  AppendNativeLogField(out, attempt_log::kSetupValidationMs, control.postcondition_ms.load());
  AppendNativeLogField(out, attempt_log::kFirstFailedAction,
                       network::NetworkCommandName(control.first_failure_kind.load()));
  AppendNativeLogField(out, attempt_log::kFirstFailedCode, control.first_failure_code.load());
  AppendNativeLogField(out, attempt_log::kPostconditionFailures, control.network_check_mask.load());
  AppendNativeLogField(out, attempt_log::kAddressExpected, control.addresses_expected.load());
  AppendNativeLogField(out, attempt_log::kAddressMatched, control.addresses_present.load());
  AppendNativeLogField(out, attempt_log::kAddressTentative, control.addresses_tentative.load());
  AppendNativeLogField(out, attempt_log::kAddressDuplicate, control.addresses_duplicate.load());
  out += "\r\n";
  return out;
}

std::string FormatOpenVpnCleanupLine(native_diagnostics::UtcTime time,
                                     const network::CommandControl& control, uint64_t elapsed_ms,
                                     CleanupCompletion completion) {
  std::string out = native_diagnostics::FormatNativeLogTime(time);
  out += " area=openvpn event=cleanup_snapshot";
  AppendNativeLogField(out, attempt_log::kComplete, completion == CleanupCompletion::kComplete);
  AppendNativeLogField(out, attempt_log::kLastAction,
                       network::NetworkCommandName(control.last_cleanup_failure_kind.load()));
  AppendNativeLogField(out, attempt_log::kLastCode, control.last_cleanup_failure_code.load());
  AppendNativeLogField(out, attempt_log::kFailureCount, control.cleanup_failure_count.load());
  // Read without a load() or a lock, unlike the counters above it, which is why this function
  // belongs on the thread that owns the clean-up.
  AppendNativeLogField(out, attempt_log::kPendingGroups, control.deferred_cleanup.size());
  AppendNativeLogField(out, attempt_log::kElapsedMs, elapsed_ms);
  // The budget stands beside the elapsed time so that an overrun shows in the line itself.
  AppendNativeLogField(out, attempt_log::kBudgetMs, network::kCleanupBudgetMs);
  out += "\r\n";
  return out;
}

bool IsCleanupLineDue(CleanupCompletion completion, uint64_t now_ms, uint64_t last_written_ms) {
  if (completion == CleanupCompletion::kComplete || last_written_ms == 0) return true;
  // A clock reading below the last one counts as due; without that test the unsigned subtraction
  // would wrap. With a line written at 4000, a time of 8999 gives 4999 and is not due, 9000 gives
  // 5000 and is due, and 1000 is due by the first test.
  return now_ms < last_written_ms || now_ms - last_written_ms >= kIncompleteCleanupLogIntervalMs;
}

}  // namespace kivovpn::openvpn
