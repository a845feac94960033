/*
 * Turns the pushed keepalive values into two deadlines, one counted from the last send and one
 * from the last receipt. Nothing here waits or calls back: the owner asks Due or Take with the
 * current time. Until Start runs, and again after Stop, both answer that nothing is due.
 */
#include "windows/runner/ovpn/client/keepalive_timer.h"

#include <algorithm>

namespace kivovpn::ovpn {

void KeepaliveTimer::Start(const PushOptions& pushed, uint64_t now_ms) {
  running_ = true;
  ping_ms_.reset();
  restart_ms_.reset();
  exit_instead_ = false;
  // Widened to 64 bits before the multiplication, so a large number of seconds cannot wrap. Zero
  // leaves the timer off.
  if (pushed.ping && *pushed.ping > 0) ping_ms_ = uint64_t{*pushed.ping} * 1000;
  // A positive ping_restart wins over ping_exit; with ping_restart 0 and ping_exit 60, silence for
  // 60000 ms yields kExit.
  if (pushed.ping_restart && *pushed.ping_restart > 0) {
    restart_ms_ = uint64_t{*pushed.ping_restart} * 1000;
  } else if (pushed.ping_exit && *pushed.ping_exit > 0) {
    restart_ms_ = uint64_t{*pushed.ping_exit} * 1000;
    exit_instead_ = true;
  }
  last_sent_ms_ = now_ms;
  last_received_ms_ = now_ms;
}

KeepaliveAction KeepaliveTimer::Due(uint64_t now_ms) const {
  if (!running_) return KeepaliveAction::kNone;
  if (restart_ms_ && now_ms >= last_received_ms_ + *restart_ms_) {
    return exit_instead_ ? KeepaliveAction::kExit : KeepaliveAction::kRestart;
  }
  if (ping_ms_ && now_ms >= last_sent_ms_ + *ping_ms_) return KeepaliveAction::kSendPing;
  return KeepaliveAction::kNone;
}

KeepaliveAction KeepaliveTimer::Take(uint64_t now_ms) {
  const KeepaliveAction action = Due(now_ms);
  if (action == KeepaliveAction::kSendPing) OnSent(now_ms);
  return action;
}

std::optional<uint64_t> KeepaliveTimer::NextDeadlineMs() const {
  if (!running_) return std::nullopt;
  std::optional<uint64_t> next;
  if (ping_ms_) next = last_sent_ms_ + *ping_ms_;
  if (restart_ms_) {
    const uint64_t restart = last_received_ms_ + *restart_ms_;
    next = next ? std::min(*next, restart) : restart;
  }
  return next;
}

}  // namespace kivovpn::ovpn
