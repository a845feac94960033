#include "windows/runner/platform/services/service_status_watch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>

namespace kivovpn::platform {
namespace {

// A new status is renamed into the folder; a removed or replaced folder ends the watch.
constexpr uint32_t kWatchedEvents =
    IN_MOVED_TO | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;

}  // namespace

ServiceStatusWatch::ServiceStatusWatch(const ServiceHandle& service)
    : service_(service), inotify_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
  Arm();
}

void ServiceStatusWatch::Arm() {
  if (!inotify_ || armed_) return;
  // The name was checked when the service was opened: it is one path component.
  const std::string folder =
      (service_.Manager().Paths().Run() / "services" / service_.Name()).string();
  armed_ = ::inotify_add_watch(inotify_.Get(), folder.c_str(), kWatchedEvents) >= 0;
}

bool ServiceStatusWatch::Drain() {
  alignas(inotify_event) std::array<char, 4096> buffer{};
  bool gone = false;
  while (true) {
    const ssize_t got = ::read(inotify_.Get(), buffer.data(), buffer.size());
    if (got <= 0) return gone || (got < 0 && errno != EAGAIN && errno != EINTR);
    for (size_t at = 0; at + sizeof(inotify_event) <= static_cast<size_t>(got);) {
      inotify_event event{};
      std::memcpy(&event, buffer.data() + at, sizeof(event));
      if ((event.mask & IN_IGNORED) != 0) gone = true;
      at += sizeof(inotify_event) + event.len;
    }
  }
}

void ServiceStatusWatch::Wait(uint64_t milliseconds) {
  Arm();
  service_.Manager().GetSleeper().SleepMsUnlessReadable(milliseconds,
                                                        armed_ ? inotify_.Get() : -1);
  if (armed_ && Drain()) armed_ = false;
}

}  // namespace kivovpn::platform
