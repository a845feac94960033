// One thread's readiness loop over several descriptors (sockets, a tunnel device, a manual-reset
// event another thread sets) with a millisecond time-out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "windows/runner/platform/core/unique_handle.h"
#include "windows/runner/platform/core/wait_handle.h"

namespace kivovpn::platform {

class EventPoller {
 public:
  static std::unique_ptr<EventPoller> Create(uint32_t& error);

  EventPoller(const EventPoller&) = delete;
  EventPoller& operator=(const EventPoller&) = delete;

  // Watches `handle` for readability and reports it with `tag`. The handle must outlive the
  // watch or be removed first.
  uint32_t Add(WaitHandle handle, uint64_t tag);
  uint32_t Remove(WaitHandle handle);
  // Waits up to `timeout_ms` (kInfinite: no limit); `ready` gets the tags of readable handles.
  uint32_t Wait(uint64_t timeout_ms, std::span<uint64_t> ready, size_t& count);

 private:
  explicit EventPoller(UniqueHandle handle) : handle_(std::move(handle)) {}
  UniqueHandle handle_;
};

}  // namespace kivovpn::platform
