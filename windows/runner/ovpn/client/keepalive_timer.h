// The keepalive rules of a running session: a ping when nothing was sent for `ping` seconds, and
// the session given up when nothing authenticated arrived for `ping-restart` (or `ping-exit`)
// seconds.
#pragma once

#include <cstdint>
#include <optional>

#include "windows/runner/ovpn/push_options.h"

namespace kivovpn::ovpn {

enum class KeepaliveAction : uint8_t { kNone, kSendPing, kRestart, kExit };

class KeepaliveTimer {
 public:
  // Starts the pushed timers at `now_ms`; without pushed values nothing ever fires.
  void Start(const PushOptions& pushed, uint64_t now_ms);
  void Stop() { running_ = false; }
  void OnSent(uint64_t now_ms) { last_sent_ms_ = now_ms; }
  void OnReceived(uint64_t now_ms) { last_received_ms_ = now_ms; }
  // What is due at `now_ms`; a loss of the peer wins over a ping.
  KeepaliveAction Due(uint64_t now_ms) const;
  // Due, with a ping found due counted as sent: one that cannot go out (no key, spent packet
  // ids) is not asked for again before the next interval, so the caller's loop cannot spin.
  KeepaliveAction Take(uint64_t now_ms);
  std::optional<uint64_t> NextDeadlineMs() const;

 private:
  bool running_ = false;
  std::optional<uint64_t> ping_ms_;
  std::optional<uint64_t> restart_ms_;
  bool exit_instead_ = false;
  uint64_t last_sent_ms_ = 0;
  uint64_t last_received_ms_ = 0;
};

}  // namespace kivovpn::ovpn
