// The diagnostics' view of the engine. It runs on the diagnostics worker and never waits on the
// engine mutex (a connect may hold it for 25 s), which it takes with a few short tries: a busy
// engine, a caller other than the session's owner, or any change between the copy and the second
// look gives the unavailable record. The
// deep probe of a connected session also nudges the tunnel and sets `unanswered` when the server
// sent nothing back within the wait.
#include <mutex>

#include "windows/runner/service/network/brief_try_lock.h"
#include "windows/runner/service/openvpn/openvpn_engine.h"

namespace kivovpn::openvpn {
namespace {

using snapshot::TunnelDiagnostics;

// Seven days: an older time is left out rather than capped.
constexpr uint64_t kMaxReportedAgeMs = 604800000;
// How long a nudge's answer may take, and how often the counters are read meanwhile: a server
// that is there carries the query within a round trip, and its answer (or a refusal) comes back.
constexpr uint64_t kNudgeAnswerMs = 3000;
constexpr uint64_t kNudgeReadMs = 100;

std::optional<uint64_t> AgeSince(uint64_t tick, uint64_t now) {
  if (tick == 0 || tick > now || now - tick > kMaxReportedAgeMs) return std::nullopt;
  return now - tick;
}

// A packet the server carried into the tunnel counts: the answer, or a refusal from its end. Its
// keepalive pings do not: a server that still pings may carry nothing the client sends.
bool ReceivedSince(const ovpn::TransportStats& now, const ovpn::TransportStats& before) {
  return now.tun_packets_in != before.tun_packets_in;
}

}  // namespace

void OpenVpnEngine::ProbeOpenVpnForDiagnostics(TunnelDiagnostics& out, std::string_view caller_sid,
                                               OpenVpnProbeDepth depth) {
  out = TunnelDiagnostics::Init();
  const bool deep = depth == OpenVpnProbeDepth::kDeep;
  TunnelDiagnostics record;
  const Client* session = nullptr;
  bool connected = false;
  network::TunnelNetworkExpectation expectation;
  ovpn::TransportStats before;
  {
    const std::unique_lock lock = network::BriefTryLock(mutex_);
    if (!lock.owns_lock() || caller_sid.empty() || caller_sid != session_owner_) return;
    const uint64_t now = env_.clock.NowMs();
    record = diagnostics_;
    record.activity_tick = last_attempt_time_;
    record.generation = operation_counter_;
    record.active = session_ || pending_cleanup_ || record.active;
    connected = session_ && IsSessionConnected();
    record.connected = connected;
    record.cleanup_failed = cleanup_failed_ && (session_ || worker_.joinable() || pending_cleanup_);
    if (record.cleanup_failed) record.cleanup_state = snapshot::kStateFailed;
    record.freshness_ms = AgeSince(last_attempt_time_, now);
    if (session_) {
      const network::EngineProgressSnapshot progress =
          network::CopyEngineProgress(session_->progress());
      record.reconnect_count = progress.reconnects;
      record.dco_failures = progress.sends_failed;
      record.first_error = progress.first_error;
      record.last_error = progress.last_error;
      record.dco_enabled = true;
      if (connected) {
        record.phase = snapshot::kStateCompleted;
        record.connection_duration_ms = AgeSince(session_->connected_time(), now);
        if (deep) {
          expectation = session_->expectation_slot().Snapshot();
          record.session_marker = expectation.generation;
          before = session_->GetTransportStats();
        }
        record.freshness_ms = 0;
      }
    }
    session = session_.get();
  }

  if (deep && connected && env_.probe_network) {
    record.SetNetworkChecks(env_.probe_network(expectation));
  }
  if (deep && connected) {
    // A session that is up says only that the server answered once: a server gone silent since
    // carries nothing, and only a question it must answer now tells.
    record.unanswered = !ServerAnswersNudge(session, record.generation, expectation, before);
  }

  const std::unique_lock lock = network::BriefTryLock(mutex_);
  if (!lock.owns_lock() || operation_counter_ != record.generation || session_.get() != session ||
      (session_ && IsSessionConnected()) != connected) {
    return;
  }
  if (deep && connected &&
      session_->expectation_slot().Snapshot().generation != record.session_marker) {
    return;
  }
  // A read the busy engine refused at the end of the wait is made up for here.
  if (record.unanswered && ReceivedSince(session_->GetTransportStats(), before)) {
    record.unanswered = false;
  }
  out = std::move(record);
}

bool OpenVpnEngine::ServerAnswersNudge(const Client* session, uint64_t generation,
                                       const network::TunnelNetworkExpectation& expectation,
                                       const ovpn::TransportStats& before) {
  // Without a question sent there is nothing the server must answer: no verdict.
  if (!env_.nudge_tunnel || !env_.nudge_tunnel(expectation)) return true;
  const uint64_t until = env_.clock.NowMs() + kNudgeAnswerMs;
  while (env_.clock.NowMs() < until) {
    env_.sleeper.SleepMs(kNudgeReadMs);
    // The session is read only while the engine mutex shows it is still the one probed: a stop
    // may destroy it at any moment in between.
    const std::unique_lock lock(mutex_, std::try_to_lock);  // polled again soon
    if (!lock.owns_lock()) continue;
    if (operation_counter_ != generation || session_.get() != session) return true;
    if (ReceivedSince(session_->GetTransportStats(), before)) return true;
  }
  return false;
}

bool OpenVpnEngine::IsOpenVpnProbeCurrent(std::string_view caller_sid,
                                          const TunnelDiagnostics& record) {
  if (!record.active) return true;
  const std::unique_lock lock = network::BriefTryLock(mutex_);
  if (!lock.owns_lock()) return false;
  const bool connected = session_ && IsSessionConnected();
  return caller_sid == session_owner_ && record.generation == operation_counter_ &&
         record.connected == connected &&
         (record.session_marker == 0 ||
          (session_ &&
           session_->expectation_slot().Snapshot().generation == record.session_marker));
}

}  // namespace kivovpn::openvpn
