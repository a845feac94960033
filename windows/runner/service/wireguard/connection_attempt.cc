#include "windows/runner/service/wireguard/connection_attempt.h"

#include <string_view>

#include "windows/runner/common/native_diagnostics/native_log_line.h"

namespace kivovpn::wireguard {
namespace {

using native_diagnostics::AppendNativeLogField;

std::string_view StageName(AttemptStage stage) {
  switch (stage) {
    case AttemptStage::kAdapterOpen:
      return "adapter_open";
    case AttemptStage::kPeerReady:
      return "peer_ready";
    case AttemptStage::kConnected:
      return "connected";
    default:
      return "starting";
  }
}

}  // namespace

std::string FormatConnectionAttempt(const ConnectionAttemptSnapshot& snapshot) {
  std::string out = "candidates=" + std::to_string(snapshot.candidates);
  AppendNativeLogField(out, "candidate_index", snapshot.candidate_index);
  out += " stage=";
  out += StageName(snapshot.stage);
  AppendNativeLogField(out, "handshake", snapshot.handshake ? 1 : 0);
  AppendNativeLogField(out, "success", snapshot.success ? 1 : 0);
  AppendNativeLogField(out, "elapsed_ms", snapshot.elapsed_ms);
  AppendNativeLogField(out, "budget_ms", snapshot.budget_ms);
  AppendNativeLogField(out, "service_start_ms", snapshot.service_start_ms);
  AppendNativeLogField(out, "handshake_wait_ms", snapshot.handshake_wait_ms);
  AppendNativeLogField(out, "stop_ms", snapshot.stop_ms);
  AppendNativeLogField(out, "tx_bytes", snapshot.tx_bytes);
  AppendNativeLogField(out, "rx_bytes", snapshot.rx_bytes);
  AppendNativeLogField(out, "stats_reads", snapshot.stats_reads);
  return out;
}

std::string FormatConnectionAttemptLine(native_diagnostics::UtcTime time,
                                        const ConnectionAttemptSnapshot& snapshot) {
  return native_diagnostics::FormatNativeLogTime(time) +
         " area=wireguard event=connection_attempt_snapshot " + FormatConnectionAttempt(snapshot) +
         "\r\n";
}

}  // namespace kivovpn::wireguard
