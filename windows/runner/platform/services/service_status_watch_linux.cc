#include "windows/runner/platform/services/service_status_watch.h"

#include <sys/inotify.h>

#include <string>

#include "windows/runner/platform/core/win32_error.h"

namespace kivovpn::platform {
namespace {

// A new status is renamed into the folder; a removed or replaced folder ends the watch.
constexpr uint32_t kWatchedEvents =
    IN_MOVED_TO | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;

std::unique_ptr<FolderWatch> CreateWatch() {
  uint32_t error = kErrorSuccess;
  return FolderWatch::Create(error);
}

}  // namespace

ServiceStatusWatch::ServiceStatusWatch(const ServiceHandle& service)
    : service_(service), watch_(CreateWatch()) {
  Arm();
}

void ServiceStatusWatch::Arm() {
  if (!watch_ || armed_) return;
  // The name was checked when the service was opened: it is one path component.
  uint32_t error = kErrorSuccess;
  armed_ = watch_->Add(service_.Manager().Paths().Run() / "services" / service_.Name(),
                       kWatchedEvents, error) >= 0;
}

bool ServiceStatusWatch::Drain() {
  bool gone = false;
  const uint32_t error = watch_->Drain([&gone](const FolderNotice& notice) {
    if ((notice.events & IN_IGNORED) != 0) gone = true;
  });
  return gone || error != kErrorSuccess;
}

void ServiceStatusWatch::Wait(uint64_t milliseconds) {
  Arm();
  service_.Manager().GetSleeper().SleepMsUnlessReadable(milliseconds,
                                                        armed_ ? watch_->Descriptor() : -1);
  if (armed_ && Drain()) armed_ = false;
}

}  // namespace kivovpn::platform
