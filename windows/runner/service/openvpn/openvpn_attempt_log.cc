#include "windows/runner/service/openvpn/openvpn_attempt_log.h"

#include <array>

#include "windows/runner/common/native_diagnostics/native_log_line.h"
#include "windows/runner/service/network/network_command_kind.h"
#include "windows/runner/service/openvpn/openvpn_status.h"

namespace kivovpn::openvpn {
namespace {

using native_diagnostics::AppendNativeLogField;

constexpr std::array<std::string_view, 8> kStageWords = {
    "starting",   "adapter_open", "peer_ready", "packet_received",
    "tls_active", "assign_ip",    "add_routes", "connected"};
constexpr std::array<std::string_view, 8> kPhaseWords = {
    "tunnel_start", "adapter_create",  "handshake",    "handshake",
    "handshake",    "addresses_apply", "routes_apply", "completed"};

}  // namespace

std::string_view EngineStageWord(uint32_t stage) {
  return stage < kStageWords.size() ? kStageWords[stage] : kStageWords[0];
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
  AppendNativeLogField(out, "peer_ready", progress.peer_ready);
  AppendNativeLogField(out, "send_attempts", progress.send_attempts);
  AppendNativeLogField(out, "send_ok", progress.sends_completed);
  AppendNativeLogField(out, "send_failed", progress.sends_failed);
  AppendNativeLogField(out, "received", progress.packets_received);
  AppendNativeLogField(out, "reconnects", progress.reconnects);
  AppendNativeLogField(out, "stage", EngineStageWord(progress.highest_stage));
  AppendNativeLogField(out, "last_event", progress.last_event);
  AppendNativeLogField(out, "first_error", progress.first_error);
  AppendNativeLogField(out, "last_error", progress.last_error);
  AppendNativeLogField(out, "failure_before_stop", ClassifyOpenVpnStatus(outcome.code));
  AppendNativeLogField(out, "command_failed", control.command_failure_seen.load());
  AppendNativeLogField(out, "success", outcome.success);
  AppendNativeLogField(out, "worker_exception", outcome.worker_exception);
  AppendNativeLogField(out, "engine_connect_ms", outcome.connect_ms);
  AppendNativeLogField(out, "setup_commands_ms", control.setup_actions_ms.load());
  AppendNativeLogField(out, "setup_validation_ms", control.postcondition_ms.load());
  AppendNativeLogField(out, "first_failed_action",
                       network::NetworkCommandName(control.first_failure_kind.load()));
  AppendNativeLogField(out, "first_failed_code", control.first_failure_code.load());
  AppendNativeLogField(out, "postcondition_failures", control.network_check_mask.load());
  AppendNativeLogField(out, "address_expected", control.addresses_expected.load());
  AppendNativeLogField(out, "address_matched", control.addresses_present.load());
  AppendNativeLogField(out, "address_tentative", control.addresses_tentative.load());
  AppendNativeLogField(out, "address_duplicate", control.addresses_duplicate.load());
  out += "\r\n";
  return out;
}

std::string FormatOpenVpnCleanupLine(native_diagnostics::UtcTime time,
                                     const network::CommandControl& control, uint64_t elapsed_ms,
                                     CleanupCompletion completion) {
  std::string out = native_diagnostics::FormatNativeLogTime(time);
  out += " area=openvpn event=cleanup_snapshot";
  AppendNativeLogField(out, "complete", completion == CleanupCompletion::kComplete);
  AppendNativeLogField(out, "last_action",
                       network::NetworkCommandName(control.last_cleanup_failure_kind.load()));
  AppendNativeLogField(out, "last_code", control.last_cleanup_failure_code.load());
  AppendNativeLogField(out, "failure_count", control.cleanup_failure_count.load());
  AppendNativeLogField(out, "pending_groups", control.deferred_cleanup.size());
  AppendNativeLogField(out, "elapsed_ms", elapsed_ms);
  AppendNativeLogField(out, "budget_ms", network::kCleanupBudgetMs);
  out += "\r\n";
  return out;
}

bool IsCleanupLineDue(CleanupCompletion completion, uint64_t now_ms, uint64_t last_written_ms) {
  if (completion == CleanupCompletion::kComplete || last_written_ms == 0) return true;
  return now_ms < last_written_ms || now_ms - last_written_ms >= kIncompleteCleanupLogIntervalMs;
}

}  // namespace kivovpn::openvpn
