// A wake-up for whoever waits on a service's status: the supervisor writes every new status into
// the service's run folder, and a watch on that folder ends the wait at once instead of at the
// next poll. The polls stay as the backstop (a supervisor that died writes nothing).
#pragma once

#include <cstdint>
#include <memory>

#include "windows/runner/platform/core/folder_watch.h"
#include "windows/runner/platform/services/service_manager.h"

namespace kivovpn::platform {

class ServiceStatusWatch {
 public:
  // Watches from now on, so a status written after this and before a Wait ends that Wait.
  explicit ServiceStatusWatch(const ServiceHandle& service);
  ServiceStatusWatch(const ServiceStatusWatch&) = delete;
  ServiceStatusWatch& operator=(const ServiceStatusWatch&) = delete;

  // Sleeps up to `milliseconds` on the manager's sleeper, less when the run folder changed
  // meanwhile. Without a watch (no run folder yet, no inotify) it is the plain sleep.
  void Wait(uint64_t milliseconds);

 private:
  void Arm();
  // Reads the pending events; true when the watch has gone with its folder.
  bool Drain();

  const ServiceHandle& service_;
  std::unique_ptr<FolderWatch> watch_;  // empty where the kernel gives no notices
  bool armed_ = false;
};

}  // namespace kivovpn::platform
