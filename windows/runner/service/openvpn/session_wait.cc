/*
 * Sleeps in slices until the predicate holds or the clock runs out. The predicate runs under the
 * session lock, so it must not take that lock, and it is tried once even with a wait of 0.
 */
#include "windows/runner/service/openvpn/session_wait.h"

#include <algorithm>
#include <chrono>
#include <mutex>

namespace kivovpn::openvpn {

SessionFlags WaitForSession(Client& session, const platform::Clock& clock, uint64_t wait_ms,
                            const std::function<bool(const SessionFlags&)>& done) {
  const uint64_t deadline = clock.NowMs() + wait_ms;
  std::unique_lock lock(session.session_mutex());
  while (!done(session.flags())) {
    const uint64_t left = platform::MsUntil(clock, deadline);
    if (left == 0) break;
    // With 250 ms left the sleeps are at most 100, 100 and 50 ms; an early wake just repeats the
    // tests.
    session.session_changed().wait_for(
        lock, std::chrono::milliseconds(std::min(left, kSessionWaitSliceMs)));
  }
  return session.flags();
}

}  // namespace kivovpn::openvpn
