#include "windows/runner/service/wireguard/connection_attempt.h"

#include <string_view>

#include "windows/runner/common/native_diagnostics/native_log_line.h"

namespace kivovpn::wireguard {
namespace {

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

void AppendField(std::string& out, std::string_view name, uint64_t value) {
  out += ' ';
  out += name;
  out += '=';
  out += std::to_string(value);
}

}  // namespace

std::string FormatConnectionAttempt(const ConnectionAttemptSnapshot& snapshot) {
  std::string out = "candidates=" + std::to_string(snapshot.candidates);
  AppendField(out, "candidate_index", snapshot.candidate_index);
  out += " stage=";
  out += StageName(snapshot.stage);
  AppendField(out, "handshake", snapshot.handshake ? 1 : 0);
  AppendField(out, "success", snapshot.success ? 1 : 0);
  AppendField(out, "elapsed_ms", snapshot.elapsed_ms);
  AppendField(out, "budget_ms", snapshot.budget_ms);
  AppendField(out, "service_start_ms", snapshot.service_start_ms);
  AppendField(out, "handshake_wait_ms", snapshot.handshake_wait_ms);
  AppendField(out, "stop_ms", snapshot.stop_ms);
  AppendField(out, "tx_bytes", snapshot.tx_bytes);
  AppendField(out, "rx_bytes", snapshot.rx_bytes);
  AppendField(out, "stats_reads", snapshot.stats_reads);
  return out;
}

std::string FormatConnectionAttemptLine(native_diagnostics::UtcTime time,
                                        const ConnectionAttemptSnapshot& snapshot) {
  return native_diagnostics::FormatNativeLogTime(time) +
         " area=wireguard event=connection_attempt_snapshot " + FormatConnectionAttempt(snapshot) +
         "\r\n";
}

}  // namespace kivovpn::wireguard
