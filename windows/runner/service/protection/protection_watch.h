// Keeps the protection in force when another program changes the packet filter behind the
// service's back: each such transaction that touched our tables is checked at once, and a policy
// no longer in force is put back.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "windows/runner/platform/network/filter_change_watcher.h"
#include "windows/runner/service/protection/network_protection.h"

namespace kivovpn::protection {

class ProtectionWatch {
 public:
  // Called on the watch's thread after each restoration, or failed one (with the failure record
  // of the protection), for the log.
  using Report = std::function<void(NetworkProtection::RestoreOutcome outcome, uint64_t failure)>;

  // Watches the calling thread's network namespace until destroyed. Empty with the Win32 code
  // when the filter's notifications cannot be subscribed to.
  static std::unique_ptr<ProtectionWatch> Start(NetworkProtection& protection, Report report,
                                                uint32_t& error);
  // Returns once no check runs; the protection must outlive it.
  ~ProtectionWatch() = default;
  ProtectionWatch(const ProtectionWatch&) = delete;
  ProtectionWatch& operator=(const ProtectionWatch&) = delete;

 private:
  ProtectionWatch() = default;

  std::unique_ptr<platform::FilterChangeWatcher> watcher_;
};

}  // namespace kivovpn::protection
