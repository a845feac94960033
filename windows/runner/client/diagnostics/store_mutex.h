// The per-user lock that serialises the store operations of every desktop client of one user: a
// lock in the user's session folder, waited for at most five seconds. A lock whose holder died is
// free again, so it is simply taken.
#pragma once

#include <cstdint>
#include <string>

#include "windows/runner/platform/core/clock.h"
#include "windows/runner/platform/core/system_paths.h"
#include "windows/runner/platform/core/unique_handle.h"

namespace kivovpn::client::diagnostics {

inline constexpr uint64_t kStoreMutexWaitMs = 5000;

// "KivoVPN-DiagnosticsStore-v1-" followed by the user's account text.
std::string StoreMutexName(uint32_t uid);

class StoreMutex {
 public:
  StoreMutex(const platform::SystemPaths& paths, uint32_t uid, const platform::Clock& clock,
             platform::Sleeper& sleeper)
      : paths_(paths), uid_(uid), clock_(clock), sleeper_(sleeper) {}
  StoreMutex(const StoreMutex&) = delete;
  StoreMutex& operator=(const StoreMutex&) = delete;

  // True once held; false when the session folder cannot be had or another holder keeps the lock
  // for the whole wait. Released with the object.
  bool Acquire();

 private:
  const platform::SystemPaths& paths_;
  const uint32_t uid_;
  const platform::Clock& clock_;
  platform::Sleeper& sleeper_;
  platform::UniqueHandle lock_;
};

}  // namespace kivovpn::client::diagnostics
