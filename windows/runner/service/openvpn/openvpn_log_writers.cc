// The engine's two native log lines as it writes them: the attempt snapshot also updates the
// diagnostics record, and incomplete clean-ups are rate-limited. Writing never fails a caller.
#include "windows/runner/service/openvpn/openvpn_engine.h"

namespace kivovpn::openvpn {

void OpenVpnEngine::WriteAttemptSnapshot(const network::EngineProgressSnapshot& progress,
                                         const network::CommandControl& control,
                                         const AttemptOutcome& outcome) {
  diagnostics_.active = true;
  diagnostics_.attempt_failed = !outcome.success;
  diagnostics_.dco_enabled = true;
  diagnostics_.engine_connect_ms = outcome.connect_ms;
  diagnostics_.configuration_ms = control.setup_actions_ms.load();
  diagnostics_.validation_ms = control.postcondition_ms.load();
  diagnostics_.reconnect_count = progress.reconnects;
  diagnostics_.dco_failures = progress.sends_failed;
  diagnostics_.postconditions_mask = control.network_check_mask.load();
  diagnostics_.first_error = progress.first_error;
  diagnostics_.last_error =
      outcome.code != kStatusNone ? ClassifyOpenVpnStatus(outcome.code) : progress.last_error;
  diagnostics_.phase = EnginePhaseWord(progress.highest_stage);
  last_attempt_time_ = env_.clock.NowMs();
  try {
    env_.diagnostics.WriteNativeFile(
        native_diagnostics::kNativeDiagnosticLog,
        FormatOpenVpnAttemptLine(env_.utc_clock.Now(), progress, control, outcome), true);
  } catch (...) {
    // The log is best effort.
  }
}

void OpenVpnEngine::WriteCleanupSnapshot(const network::CommandControl& control,
                                         uint64_t elapsed_ms, CleanupCompletion completion) {
  const uint64_t now = env_.clock.NowMs();
  if (!IsCleanupLineDue(completion, now, cleanup_snapshot_time_)) return;
  cleanup_snapshot_time_ = now;
  try {
    env_.diagnostics.WriteNativeFile(
        native_diagnostics::kNativeDiagnosticLog,
        FormatOpenVpnCleanupLine(env_.utc_clock.Now(), control, elapsed_ms, completion), true);
  } catch (...) {
    // The log is best effort.
  }
}

}  // namespace kivovpn::openvpn
