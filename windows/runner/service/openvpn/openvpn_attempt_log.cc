#include "windows/runner/service/openvpn/openvpn_attempt_log.h"

#include <array>

#include "windows/runner/common/native_diagnostics/native_log_line.h"
#include "windows/runner/service/network/network_command_kind.h"
#include "windows/runner/service/openvpn/openvpn_status.h"

namespace kivovpn::openvpn {
namespace {

constexpr std::array<std::string_view, 8> kStageWords = {
    "starting",   "adapter_open", "peer_ready", "packet_received",
    "tls_active", "assign_ip",    "add_routes", "connected"};
constexpr std::array<std::string_view, 8> kPhaseWords = {
    "tunnel_start", "adapter_create",  "handshake",    "handshake",
    "handshake",    "addresses_apply", "routes_apply", "completed"};

void AppendNumber(std::string& out, std::string_view key, uint64_t value) {
  out += ' ';
  out += key;
  out += '=';
  out += std::to_string(value);
}

void AppendFlag(std::string& out, std::string_view key, bool value) {
  AppendNumber(out, key, value ? 1 : 0);
}

void AppendWord(std::string& out, std::string_view key, std::string_view value) {
  out += ' ';
  out += key;
  out += '=';
  out += value;
}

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
  AppendFlag(out, "peer_ready", progress.peer_ready);
  AppendNumber(out, "send_attempts", progress.send_attempts);
  AppendNumber(out, "send_ok", progress.sends_completed);
  AppendNumber(out, "send_failed", progress.sends_failed);
  AppendNumber(out, "received", progress.packets_received);
  AppendNumber(out, "reconnects", progress.reconnects);
  AppendWord(out, "stage", EngineStageWord(progress.highest_stage));
  AppendWord(out, "last_event", progress.last_event);
  AppendWord(out, "first_error", progress.first_error);
  AppendWord(out, "last_error", progress.last_error);
  AppendWord(out, "failure_before_stop", ClassifyOpenVpnStatus(outcome.code));
  AppendFlag(out, "command_failed", control.command_failure_seen.load());
  AppendFlag(out, "success", outcome.success);
  AppendFlag(out, "worker_exception", outcome.worker_exception);
  AppendNumber(out, "engine_connect_ms", outcome.connect_ms);
  AppendNumber(out, "setup_commands_ms", control.setup_actions_ms.load());
  AppendNumber(out, "setup_validation_ms", control.postcondition_ms.load());
  AppendWord(out, "first_failed_action",
             network::NetworkCommandName(control.first_failure_kind.load()));
  AppendNumber(out, "first_failed_code", control.first_failure_code.load());
  AppendNumber(out, "postcondition_failures", control.network_check_mask.load());
  AppendNumber(out, "address_expected", control.addresses_expected.load());
  AppendNumber(out, "address_matched", control.addresses_present.load());
  AppendNumber(out, "address_tentative", control.addresses_tentative.load());
  AppendNumber(out, "address_duplicate", control.addresses_duplicate.load());
  out += "\r\n";
  return out;
}

std::string FormatOpenVpnCleanupLine(native_diagnostics::UtcTime time,
                                     const network::CommandControl& control, uint64_t elapsed_ms,
                                     CleanupCompletion completion) {
  std::string out = native_diagnostics::FormatNativeLogTime(time);
  out += " area=openvpn event=cleanup_snapshot";
  AppendFlag(out, "complete", completion == CleanupCompletion::kComplete);
  AppendWord(out, "last_action",
             network::NetworkCommandName(control.last_cleanup_failure_kind.load()));
  AppendNumber(out, "last_code", control.last_cleanup_failure_code.load());
  AppendNumber(out, "failure_count", control.cleanup_failure_count.load());
  AppendNumber(out, "pending_groups", control.deferred_cleanup.size());
  AppendNumber(out, "elapsed_ms", elapsed_ms);
  AppendNumber(out, "budget_ms", network::kCleanupBudgetMs);
  out += "\r\n";
  return out;
}

bool IsCleanupLineDue(CleanupCompletion completion, uint64_t now_ms, uint64_t last_written_ms) {
  if (completion == CleanupCompletion::kComplete || last_written_ms == 0) return true;
  return now_ms < last_written_ms || now_ms - last_written_ms >= kIncompleteCleanupLogIntervalMs;
}

}  // namespace kivovpn::openvpn
