// The diagnostics' view of the WireGuard module: its state copied when the mutex is free, the
// tunnel service and the peer's counters read without it, and a record given only when the module
// did not change meanwhile. Nothing here waits on the mutex (a connect may hold it for 70 s): it is
// taken with a few short tries.
//
// How the record reads for WireGuard:
//   activity_tick      the state's last-change tick
//   generation         the request generation the state was copied at (0 in the empty record)
//   active             the tunnel service's state could be read (and then the peer's counters)
//   connected          the handshake is healthy: one completed and no stall of the full limit
//   attempt_failed     the state's last-failed flag
//   cleanup_failed     the state's cleanup-failed flag, with the service's state known
//   cleanup_state      "failed" after a failed clean-up, else "completed" with the service stopped
//                      or absent, else "not_requested"; "unknown" without the service's state
//   phase              "completed" when connected, else "unknown"
//   reconnect_count    0 with the service's state known
//   connection_duration_ms, bytes_sent, bytes_received, handshake_age_ms
//                      within their bounds below, else absent
//   the network checks the published expectation against the system, when asked and connected
//   unanswered         when asked and connected: a nudge through the tunnel got no answer
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "windows/runner/service/network/brief_try_lock.h"
#include "windows/runner/service/wireguard/handshake_stall.h"
#include "windows/runner/service/wireguard/wireguard_runtime.h"

namespace kivovpn::wireguard {
namespace {

using snapshot::TunnelDiagnostics;

// Seven days: a longer connection or an older handshake is left out rather than capped.
constexpr uint64_t kMaxConnectionDurationMs = 604800000;
constexpr uint64_t kMaxHandshakeAgeUnits = 6048000010000;  // exclusive
constexpr uint64_t kUnitsPerMs = 10000;
// The largest count a double holds exactly, so that every reader gets the same number.
constexpr uint64_t kMaxExactCount = (uint64_t{1} << 53) - 1;
// How long a nudge's answer may take, and how often the counters are read meanwhile: a peer that
// is there answers the query within a round trip (with the answer, or a refusal of its own).
constexpr uint64_t kNudgeAnswerMs = 3000;
constexpr uint64_t kNudgeReadMs = 100;

std::optional<uint64_t> Exact(uint64_t count) {
  return count <= kMaxExactCount ? std::optional<uint64_t>(count) : std::nullopt;
}

}  // namespace

void WireGuardRuntime::ProbeWireGuardForDiagnostics(TunnelDiagnostics& out,
                                                    std::string_view caller_sid,
                                                    NetworkChecks probe_network) {
  out = TunnelDiagnostics::Init();
  std::string peer_key;
  HandshakeStallTracker tracker;
  std::optional<network::TunnelNetworkExpectation> expectation;
  uint64_t connected_at = 0;
  bool cleanup_failed = false;
  TunnelDiagnostics record;
  {
    const std::unique_lock lock = network::BriefTryLock(mutex_);
    if (!lock.owns_lock() || caller_sid.empty() || caller_sid != state_.owner_sid) return;
    record.generation = state_.request_generation;
    record.activity_tick = state_.last_change;
    record.attempt_failed = state_.last_failed;
    peer_key = state_.active_peer_key;
    tracker = state_.stall;
    expectation = state_.expectation;
    connected_at = state_.connected_at;
    cleanup_failed = state_.cleanup_failed;
  }
  // The record of the module's state alone, for when the service's state cannot be read.
  const TunnelDiagnostics state_only = record;
  // Only a module that did not change since the copy may have its record given.
  const auto unchanged = [this, generation = record.generation] {
    const std::unique_lock lock = network::BriefTryLock(mutex_);
    return lock.owns_lock() && state_.request_generation == generation;
  };

  const TunnelServiceState service = env_.tunnel.QueryService();
  if (!service.known) {
    out = std::move(record);
    return;
  }
  record.active = true;
  record.reconnect_count = 0;
  record.cleanup_failed = cleanup_failed;
  record.cleanup_state = cleanup_failed ? snapshot::kStateFailed
                         : service.state == platform::kServiceStopped
                             ? snapshot::kStateCompleted
                             : snapshot::kStateNotRequested;
  if (service.state != platform::kServiceRunning || peer_key.empty()) {
    if (unchanged()) out = std::move(record);
    return;
  }

  const std::optional<PeerStatistics> statistics = env_.tunnel.ReadPeerHandshake(peer_key);
  if (!statistics) {
    out = state_only;
    return;
  }
  const uint64_t now = env_.clock.NowMs();
  bool healthy = false;
  if (statistics->last_handshake != 0) {
    // On the copy: the connected test's own tracking must not move with the diagnostics.
    TrackHandshakeStall(tracker, *statistics, now);
    healthy = !IsStalledOut(tracker, now);
  }
  record.bytes_sent = Exact(statistics->tx_bytes);
  record.bytes_received = Exact(statistics->rx_bytes);
  const uint64_t system_now = env_.system_time();
  if (statistics->last_handshake != 0 && statistics->last_handshake <= system_now &&
      system_now - statistics->last_handshake < kMaxHandshakeAgeUnits) {
    record.handshake_age_ms = (system_now - statistics->last_handshake) / kUnitsPerMs;
  }
  if (healthy) {
    record.connected = true;
    record.phase = snapshot::kStateCompleted;
    if (connected_at != 0 && connected_at <= now &&
        now - connected_at <= kMaxConnectionDurationMs) {
      record.connection_duration_ms = now - connected_at;
    }
    if (probe_network == NetworkChecks::kProbe && expectation) {
      record.SetNetworkChecks(env_.probe_network(*expectation));
      // A recent handshake says only that the peer answered once: a peer gone silent since, or
      // a tunnel whose own packets loop back into it, carries nothing, and only a question the
      // peer must answer now tells.
      record.unanswered = !PeerAnswersNudge(peer_key, *expectation, *statistics);
    }
  }

  const TunnelServiceState after = env_.tunnel.QueryService();
  if (after.known && after.state == platform::kServiceRunning && unchanged()) {
    out = std::move(record);
  }
}

bool WireGuardRuntime::PeerAnswersNudge(const std::string& peer_key,
                                        const network::TunnelNetworkExpectation& expectation,
                                        const PeerStatistics& before) {
  // Without a question sent there is nothing the peer must answer: no verdict.
  if (!env_.tunnel.NudgeHandshake(expectation.dns_servers, expectation.interface_luid)) {
    return true;
  }
  const uint64_t until = env_.clock.NowMs() + kNudgeAnswerMs;
  while (env_.clock.NowMs() < until) {
    env_.sleeper.SleepMs(kNudgeReadMs);
    const std::optional<PeerStatistics> now = env_.tunnel.ReadPeerHandshake(peer_key);
    if (now && (now->rx_bytes != before.rx_bytes || now->last_handshake != before.last_handshake)) {
      return true;
    }
  }
  return false;
}

bool WireGuardRuntime::IsWireGuardProbeCurrent(std::string_view caller_sid,
                                               const TunnelDiagnostics& record) {
  if (!record.active) return true;
  const std::unique_lock lock = network::BriefTryLock(mutex_);
  return lock.owns_lock() && caller_sid == state_.owner_sid &&
         record.generation == state_.request_generation;
}

}  // namespace kivovpn::wireguard
