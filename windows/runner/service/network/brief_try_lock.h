// A tunnel module's mutex taken by the diagnostics, which never wait on it: a connect may hold it
// for many seconds. A status query or a policy check holds it for moments, often enough under load
// that one try would drop a healthy tunnel's record, so a few tries a short while apart are made
// before giving up.
#pragma once

#include <chrono>
#include <mutex>
#include <thread>

namespace kivovpn::network {

inline constexpr int kBriefLockTries = 20;
inline constexpr std::chrono::milliseconds kBriefLockRetryDelay{20};

// The lock, owned unless every try found the mutex held.
template <typename Mutex>
std::unique_lock<Mutex> BriefTryLock(Mutex& mutex) {
  for (int attempt = 1;; ++attempt) {
    std::unique_lock<Mutex> lock(mutex, std::try_to_lock);
    if (lock.owns_lock() || attempt == kBriefLockTries) return lock;
    std::this_thread::sleep_for(kBriefLockRetryDelay);
  }
}

}  // namespace kivovpn::network
