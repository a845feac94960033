// Waiting on kernel objects: a non-owning view of something that can be signalled (an event, a
// process that ends) and the wait for any of several of them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace kivovpn::platform {

// Non-owning; valid while its owner lives. A default value stands for "no handle".
struct WaitHandle {
  int handle = -1;
  bool IsValid() const { return handle >= 0; }
};

inline constexpr uint64_t kInfinite = UINT64_MAX;

struct WaitResult {
  enum class Kind { kSignaled, kTimeout, kFailed };
  Kind kind = Kind::kFailed;
  size_t index = 0;     // which handle, for kSignaled (the first signalled one)
  uint32_t error = 0;   // Win32 code, for kFailed
};

// Waits until one of the handles is signalled or the time-out passes. Invalid handles in the list
// are skipped (they never signal). A time-out of 0 only polls.
WaitResult WaitForAny(std::span<const WaitHandle> handles, uint64_t timeout_ms);

// Whether the handle is signalled right now (false for an invalid handle).
bool IsSignaled(WaitHandle handle);

}  // namespace kivovpn::platform
