// A manual-reset event: stays signalled once set until it is reset, wakes every waiter.
#pragma once

#include <cstdint>
#include <memory>

#include "windows/runner/platform/core/unique_handle.h"
#include "windows/runner/platform/core/wait_handle.h"

namespace kivovpn::platform {

class ManualResetEvent {
 public:
  // Empty (and the thread's last error set) when the kernel refuses an event.
  static std::unique_ptr<ManualResetEvent> Create(bool initially_set = false);

  void Set();
  void Reset();
  bool IsSet() const;
  // True when the event was set within the time-out (kInfinite waits for ever).
  bool Wait(uint64_t timeout_ms) const;
  WaitHandle Handle() const { return WaitHandle{handle_.Get()}; }

 private:
  explicit ManualResetEvent(UniqueHandle handle) : handle_(std::move(handle)) {}
  UniqueHandle handle_;
};

}  // namespace kivovpn::platform
