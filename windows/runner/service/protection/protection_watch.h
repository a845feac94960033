// Keeps the protection in force when another program changes the packet filter behind the
// service's back: each such transaction that touched our tables is checked at once, and a policy
// no longer in force is put back. A restore that fails is tried again, sooner first, until one
// holds or nothing is left to restore.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "windows/runner/platform/network/filter_change_watcher.h"
#include "windows/runner/service/protection/network_protection.h"

namespace kivovpn::protection {

class ProtectionWatch {
 public:
  // Called on one of the watch's threads, one call at a time, for the log: after each
  // restoration, and after the failed restore that begins a run of failures (with the failure
  // record of the protection). The retries of a run are not reported; the restore that ends it is.
  using Report = std::function<void(NetworkProtection::RestoreOutcome outcome, uint64_t failure)>;

  // The wait before each retry of a run, doubled after every failed one up to the cap.
  static constexpr std::chrono::milliseconds kFirstRetryDelay{50};
  static constexpr std::chrono::milliseconds kMaxRetryDelay{1600};

  // Watches the calling thread's network namespace until destroyed. Empty with the Win32 code
  // when the filter's notifications cannot be subscribed to or no thread can be had for retries.
  static std::unique_ptr<ProtectionWatch> Start(NetworkProtection& protection, Report report,
                                                uint32_t& error);
  // Returns once no check or retry runs, without waiting for a pending retry; the protection must
  // outlive it.
  ~ProtectionWatch();
  ProtectionWatch(const ProtectionWatch&) = delete;
  ProtectionWatch& operator=(const ProtectionWatch&) = delete;

 private:
  ProtectionWatch(NetworkProtection& protection, Report report)
      : protection_(protection), report_(std::move(report)) {}
  void OnChange(const platform::FilterChange& change);
  void RetryUntilHeld();
  // With the mutex held: keeps the run of failures and reports its first failure and its end.
  void Answer(NetworkProtection::RestoreOutcome outcome, bool retry);

  NetworkProtection& protection_;
  const Report report_;
  // Held across each restore and its answer, so that runs are judged in the order the restores
  // were made.
  std::mutex mutex_;
  std::condition_variable changed_;
  bool failing_ = false;  // the last restore failed, and none has held since
  bool stopping_ = false;
  std::chrono::milliseconds delay_ = kFirstRetryDelay;
  std::thread retry_;
  std::unique_ptr<platform::FilterChangeWatcher> watcher_;
};

}  // namespace kivovpn::protection
