/*
 * Wraps one epoll instance, owned by the poller, that maps readable descriptors to the tags given
 * in Add. The kernel stores each tag with its descriptor and hands it back in Wait, so no table is
 * kept here. Watches are level-triggered: a handle left unread or unreset is reported again by the
 * next Wait.
 */
#include "windows/runner/platform/core/event_poller.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>

#include "windows/runner/platform/core/errno_mapping.h"
#include "windows/runner/platform/core/win32_error.h"

namespace kivovpn::platform {

std::unique_ptr<EventPoller> EventPoller::Create(uint32_t& error) {
  const int fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (fd < 0) {
    error = Win32FromErrno(errno);
    return nullptr;
  }
  error = kErrorSuccess;
  return std::unique_ptr<EventPoller>(new EventPoller(UniqueHandle(fd)));
}

uint32_t EventPoller::Add(WaitHandle handle, uint64_t tag) {
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = tag;
  if (::epoll_ctl(handle_.Get(), EPOLL_CTL_ADD, handle.handle, &event) != 0) {
    return Win32FromErrno(errno);
  }
  return kErrorSuccess;
}

uint32_t EventPoller::Remove(WaitHandle handle) {
  if (::epoll_ctl(handle_.Get(), EPOLL_CTL_DEL, handle.handle, nullptr) != 0) {
    return Win32FromErrno(errno);
  }
  return kErrorSuccess;
}

uint32_t EventPoller::Wait(uint64_t timeout_ms, std::span<uint64_t> ready, size_t& count) {
  count = 0;
  std::array<epoll_event, 16> events;
  // One call reports at most 16 handles, or fewer if `ready` is shorter; the rest stay pending for
  // the next call. epoll_wait refuses a maximum of 0, so an empty `ready` yields an error.
  const int max_events = static_cast<int>(std::min(events.size(), ready.size()));
  const int timeout =
      timeout_ms == kInfinite
          ? -1
          : static_cast<int>(std::min<uint64_t>(timeout_ms, std::numeric_limits<int>::max()));
  const int n = ::epoll_wait(handle_.Get(), events.data(), max_events, timeout);
  // An interrupted wait looks like an expired one: success with a count of 0.
  if (n < 0) return errno == EINTR ? kErrorSuccess : Win32FromErrno(errno);
  for (int i = 0; i < n; ++i) ready[count++] = events[static_cast<size_t>(i)].data.u64;
  return kErrorSuccess;
}

}  // namespace kivovpn::platform
