// The tunnel's health: every 4 s the active protocol's runtime is asked whether the tunnel is
// still up. Two misses in a row lose it (the kill switch's protection kept, or the status
// disconnected, and a reconnect armed); three failed questions in a row leave it unconfirmed.
#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <utility>

#include "app/core/app_controller.h"
#include "app/core/controller_texts.h"
#include "app/core/controller_traces.h"
#include "app/runtime/detach.h"
#include "app/runtime/diagnostic_log.h"

namespace kivovpn::app {
namespace {

// Probes the active tunnel on a periodic timer and turns the answers into a status.
// CheckTunnelHealth notes the protocol and generation and awaits ProbeTunnel; an answer feeds the
// miss count and may end in ReportLostTunnel, an exception goes to RecordProbeError, and
// EndHealthProbe closes both paths. Other code can run during each co_await, so results are
// compared with the noted generation and dropped when stale.
constexpr char kArea[] = "reconnect";
constexpr char kProbeStage[] = "health_probe";
constexpr std::chrono::milliseconds kHealthPeriod{4000};
constexpr int kMissesForLoss = 2;
constexpr int kErrorsForUnconfirmed = 3;

}  // namespace

void AppController::StartHealthTimer() {
  // Cancels the earlier timer first, so that starting twice does not leave two timers probing.
  if (health_timer_) timers_.Cancel(*std::exchange(health_timer_, std::nullopt));
  // The check is detached, so a tick does not wait for the one before it; health_probe_running_
  // keeps two probes from overlapping.
  health_timer_ = timers_.Periodic(kHealthPeriod, [this] { Detach(kArea, CheckTunnelHealth()); });
}

QCoro::Task<> AppController::CheckTunnelHealth() {
  if (RuntimeOwnedByAnotherUser()) {
    // Nothing here may be asked about the other user's tunnel: only whether it is still theirs.
    if (health_probe_running_ || IsBusy()) co_return;
    // Whether an update may be installed reads this flag: every change is shown.
    health_probe_running_ = true;
    Notify();
    // The exception is held back so that the flag is cleared after a failure too; left set, it
    // would stop every later check.
    std::exception_ptr failure;
    try {
      co_await LoadTunnelState(TunnelStateLoad::kObservationOnly);
    } catch (...) {
      failure = std::current_exception();
    }
    health_probe_running_ = false;
    Notify();
    if (failure) FailureTrace(kArea, kProbeStage, failure, std::nullopt, "tunnel_state_failed");
    co_return;
  }

  const VpnStatus status = machine_.status();
  // An unconfirmed tunnel passes although its status is kError, as probing is its way back to
  // connected. Any skipped tick drops the misses, so only misses from uninterrupted probing add
  // up.
  if (health_probe_running_ || IsBusy() ||
      (status != VpnStatus::kConnected && !unconfirmed_by_health_check_) || !active_protocol_) {
    consecutive_misses_ = 0;
    co_return;
  }
  const VpnProtocol protocol = *active_protocol_;
  const int64_t generation = machine_.generation();
  health_probe_running_ = true;
  Notify();
  std::exception_ptr failure;
  try {
    co_await ProbeTunnel(protocol, generation);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    FailureTrace(kArea, kProbeStage, failure, std::nullopt, "probe_failed");
    // Has to run before EndHealthProbe: the third error sets unconfirmed_by_health_check_, which
    // keeps that method from asking for a reconnect.
    RecordProbeError(protocol, generation);
  }
  EndHealthProbe(generation);
}

QCoro::Task<> AppController::ProbeTunnel(VpnProtocol protocol, int64_t generation) {
  const bool connected = co_await IsTunnelStillConnected(protocol);
  const VpnStatus status = machine_.status();
  // Repeats the conditions from before the question, since a command or a protocol change may have
  // come while it was open.
  if (machine_.generation() != generation || IsBusy() ||
      (status != VpnStatus::kConnected && !unconfirmed_by_health_check_) ||
      active_protocol_ != protocol) {
    consecutive_misses_ = 0;
    co_return;
  }
  if (connected) {
    consecutive_misses_ = 0;
    consecutive_probe_errors_ = 0;
    if (unconfirmed_by_health_check_) {
      unconfirmed_by_health_check_ = false;
      tunnel_state_unconfirmed_ = false;
      machine_.Transition(std::nullopt, VpnStatus::kConnected);
      message_.reset();
      PhaseTrace(kArea, kProbeStage, "tunnel_confirmed", ProtocolTraceArea(protocol));
      Notify();
    }
    co_return;
  }
  // Even a "not connected" answer ends a run of errors: error, error, false leaves 0 errors and 1
  // miss.
  consecutive_probe_errors_ = 0;
  ++consecutive_misses_;
  if (consecutive_misses_ < kMissesForLoss) {
    PhaseTrace(kArea, kProbeStage, "tunnel_missed", ProtocolTraceArea(protocol));
    co_return;
  }
  co_await ReportLostTunnel(protocol, generation);
}

QCoro::Task<> AppController::ReportLostTunnel(VpnProtocol protocol, int64_t generation) {
  consecutive_misses_ = 0;
  unconfirmed_by_health_check_ = false;
  tunnel_state_unconfirmed_ = false;
  // Only notes what to reconnect; the timer is armed later, in EndHealthProbe, once the protection
  // has been dealt with.
  if (security_.automatic_reconnect && ProfileLoaded()) {
    reconnect_protocol_ = protocol;
    reconnect_attempts_ = 0;
    // Moves the end of the ignore window to now, so a network change right after the loss is not
    // ignored.
    ignore_connectivity_until_us_ = clock_.UtcMicroseconds();
  }
  PhaseTrace(kArea, kProbeStage, "tunnel_lost", ProtocolTraceArea(protocol));

  RetainedProtectionScope scope;
  scope.expected_generation = generation;
  scope.message = kConnectionInterruptedKillSwitchText;
  const bool kept = co_await RestoreRetainedNetworkProtection(std::move(scope));
  // If the generation changed during the wait, something newer owns the state and nothing more may
  // be written.
  if (machine_.generation() != generation) co_return;
  if (kept) {
    Notify();
    co_return;
  }
  // The fields of the lost tunnel are cleared only once the machine has accepted the change of
  // status.
  if (!machine_.Transition(std::nullopt, VpnStatus::kDisconnected)) co_return;
  active_protocol_.reset();
  retained_protocol_.reset();
  connected_location_id_.reset();
  SetConnectedAt(std::nullopt);
  message_ = kTunnelLostText;
  Notify();
}

void AppController::RecordProbeError(VpnProtocol protocol, int64_t generation) {
  const VpnStatus status = machine_.status();
  if (machine_.generation() != generation || active_protocol_ != protocol || IsBusy() ||
      (status != VpnStatus::kConnected && !unconfirmed_by_health_check_)) {
    return;
  }
  // An error breaks a run of misses: false, error, false counts 1, 0, 1 and loses nothing.
  consecutive_misses_ = 0;
  // Counted one past the threshold at most: only the third error is reported.
  consecutive_probe_errors_ = std::min(consecutive_probe_errors_ + 1, kErrorsForUnconfirmed + 1);
  if (consecutive_probe_errors_ < kErrorsForUnconfirmed) return;
  // The count goes 2, 3, 4 and then stays at 4, so it equals the threshold once per run of errors.
  if (consecutive_probe_errors_ == kErrorsForUnconfirmed) {
    PhaseTrace(kArea, kProbeStage, "tunnel_unconfirmed", "runtime_status_unavailable");
    // A report that throws is logged and goes no further, so the unconfirmed state below is still
    // set.
    try {
      ReportDiagnosticFailure("runtime_status_unavailable", "probe", "network_check", std::nullopt);
    } catch (...) {
      DiagnosticLog::RecordFailure(kArea, std::current_exception(), "report_failed");
    }
  }
  unconfirmed_by_health_check_ = true;
  tunnel_state_unconfirmed_ = true;
  machine_.Transition(std::nullopt, VpnStatus::kError);
  message_ = kTunnelUnconfirmedByHealthCheckText;
  Notify();
}

void AppController::EndHealthProbe(int64_t generation) {
  health_probe_running_ = false;
  Notify();
  // Holds after a loss, whether blocked or disconnected. The call is made even when no reconnect
  // protocol was noted, so ScheduleAutomaticReconnect has to decide for itself whether one may
  // run.
  if (machine_.generation() == generation && machine_.status() != VpnStatus::kConnected &&
      !unconfirmed_by_health_check_) {
    ScheduleAutomaticReconnect();
  }
}

}  // namespace kivovpn::app
