#include "windows/runner/platform/core/manual_reset_event.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include "windows/runner/platform/core/errno_mapping.h"

namespace kivovpn::platform {

// The eventfd counter is above 0 while set and 0 while reset; poll sees it readable while set.
std::unique_ptr<ManualResetEvent> ManualResetEvent::Create(bool initially_set) {
  const int fd = ::eventfd(initially_set ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) {
    SetLastErrorFromErrno();
    return nullptr;
  }
  return std::unique_ptr<ManualResetEvent>(new ManualResetEvent(UniqueHandle(fd)));
}

void ManualResetEvent::Set() {
  const uint64_t one = 1;
  // A Set while set only grows the counter, which still reads as "set"; Reset drains it whole.
  while (::write(handle_.Get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void ManualResetEvent::Reset() {
  uint64_t value = 0;
  while (::read(handle_.Get(), &value, sizeof value) < 0 && errno == EINTR) {
  }
}

bool ManualResetEvent::IsSet() const { return IsSignaled(Handle()); }

bool ManualResetEvent::Wait(uint64_t timeout_ms) const {
  const WaitHandle one[] = {Handle()};
  return WaitForAny(one, timeout_ms).kind == WaitResult::Kind::kSignaled;
}

}  // namespace kivovpn::platform
