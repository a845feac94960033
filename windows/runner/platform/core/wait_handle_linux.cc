/*
 * Builds the waits on poll: WaitForAny turns the handles into a poll list of the same order, and
 * IsSignaled is a wait on one handle with time-out 0.
 */
#include "windows/runner/platform/core/wait_handle.h"

#include <poll.h>

#include <cerrno>
#include <climits>
#include <vector>

#include "windows/runner/platform/core/clock.h"
#include "windows/runner/platform/core/errno_mapping.h"

namespace kivovpn::platform {

WaitResult WaitForAny(std::span<const WaitHandle> handles, uint64_t timeout_ms) {
  std::vector<pollfd> fds(handles.size());
  for (size_t i = 0; i < handles.size(); ++i) {
    fds[i] = pollfd{handles[i].handle, POLLIN, 0};  // a negative fd is ignored by poll
  }
  const Clock& clock = SystemClock();
  // A fixed deadline keeps interrupted polls from stretching the wait: each retry gets only the
  // time left.
  const uint64_t deadline = timeout_ms == kInfinite ? kInfinite : clock.NowMs() + timeout_ms;
  for (;;) {
    int wait_ms = -1;
    if (deadline != kInfinite) {
      const uint64_t left = MsUntil(clock, deadline);
      // poll takes an int, so a longer wait runs in slices of at most INT_MAX ms, about 24.8 days.
      wait_ms = left > static_cast<uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(left);
    }
    const int ready = ::poll(fds.data(), fds.size(), wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return {WaitResult::Kind::kFailed, 0, Win32FromErrno(errno)};
    }
    for (size_t i = 0; i < fds.size(); ++i) {
      // Hang-ups and errors count as signalled too, otherwise poll would keep returning at once
      // and the loop would spin.
      if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0) {
        return {WaitResult::Kind::kSignaled, i, 0};
      }
    }
    if (ready == 0 && (deadline == kInfinite || MsUntil(clock, deadline) == 0)) {
      return {WaitResult::Kind::kTimeout, 0, 0};
    }
  }
}

// A failed wait also reads as false here; its error code is lost.
bool IsSignaled(WaitHandle handle) {
  if (!handle.IsValid()) return false;
  const WaitHandle one[] = {handle};
  return WaitForAny(one, 0).kind == WaitResult::Kind::kSignaled;
}

}  // namespace kivovpn::platform
