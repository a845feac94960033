// The exclusive runtime lock: only one privileged VPN runtime (the service, a privileged or a
// portable broker) runs on a machine at a time, and none while an earlier generation's runs.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

#include "windows/runner/platform/core/system_paths.h"
#include "windows/runner/platform/files/machine_lock.h"

namespace kivovpn::runtime_lock {

// The earlier generation's lock; it is only looked at, never taken.
inline constexpr std::string_view kGlobalRuntimeMutexName = "Global\\KivoVPN-ExclusiveRuntime-v1";
// The private namespace only administrators can open, and the lock inside it.
inline constexpr std::string_view kRuntimeNamespacePrefix = "KivoVPNPrivilegedRuntimeV2";
inline constexpr std::string_view kRuntimeMutexName = "ExclusiveRuntime";

// The runtime mutex of this process (no handle until acquired) and whether this process owns it.
// The lock is given up when the object goes.
class RuntimeLock {
 public:
  explicit RuntimeLock(platform::SystemPaths paths) : paths_(std::move(paths)) {}
  ~RuntimeLock();
  RuntimeLock(const RuntimeLock&) = delete;
  RuntimeLock& operator=(const RuntimeLock&) = delete;

  bool HoldsHandle() const { return mutex_.IsValid(); }
  bool IsOwned() const { return mutex_.IsOwned(); }

 private:
  friend bool AcquireRuntimeLock(RuntimeLock& lock);
  friend void ReleaseRuntimeLock(RuntimeLock& lock);

  platform::SystemPaths paths_;
  platform::MachineLock mutex_;
};

// Takes the lock without waiting. On failure the thread's last error says why: kErrorBusy when
// another runtime (of this or the earlier generation) holds it, kErrorInvalidHandle when this lock
// already holds a handle, or the error of opening the namespace or the mutex. A failed take keeps
// the handle until ReleaseRuntimeLock.
bool AcquireRuntimeLock(RuntimeLock& lock);
// Gives the lock up when owned and closes the handle.
void ReleaseRuntimeLock(RuntimeLock& lock);

// True when the named lock ("<namespace>\<name>") stands for no runtime of the earlier
// generation: missing, unreachable (kErrorAccessDenied), free, or not made by root alone. A held
// genuine one is a conflict with `error` kErrorBusy; any other failure sets `error` to its code.
bool CheckGlobalRuntimeMutex(const platform::SystemPaths& paths, std::string_view name,
                             uint32_t& error);

// Opens the runtime's private namespace once per process and machine root (creating it when
// missing) and keeps it for the life of the process. False with the thread's last error when it
// cannot be opened or is not reserved to root (kErrorAccessDenied).
bool OpenRuntimeNamespace(const platform::SystemPaths& paths);

}  // namespace kivovpn::runtime_lock
