#include "windows/runner/service/protection/protection_watch.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "windows/runner/platform/core/win32_error.h"

namespace kivovpn::protection {

using Outcome = NetworkProtection::RestoreOutcome;

std::unique_ptr<ProtectionWatch> ProtectionWatch::Start(NetworkProtection& protection,
                                                        Report report, uint32_t& error) {
  std::unique_ptr<ProtectionWatch> watch(new ProtectionWatch(protection, std::move(report)));
  try {
    // A new thread starts in its creator's network namespace, where the filters are.
    watch->retry_ = std::thread(&ProtectionWatch::RetryUntilHeld, watch.get());
  } catch (const std::system_error&) {
    error = platform::kErrorNotEnoughMemory;
    return nullptr;
  }
  ProtectionWatch* running = watch.get();
  watch->watcher_ = platform::FilterChangeWatcher::Start(
      [running](const platform::FilterChange& change) { running->OnChange(change); }, error);
  if (!watch->watcher_) return nullptr;
  return watch;
}

ProtectionWatch::~ProtectionWatch() {
  // No change is answered any more; then the retry thread leaves its wait at once.
  watcher_.reset();
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (retry_.joinable()) retry_.join();
}

void ProtectionWatch::OnChange(const platform::FilterChange& change) {
  std::lock_guard lock(mutex_);
  Answer(protection_.OnFilterChange(change), false);
}

void ProtectionWatch::RetryUntilHeld() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    changed_.wait(lock, [this] { return stopping_ || failing_; });
    if (stopping_) break;
    // A restore that holds meanwhile (after another change) ends the run and the wait.
    const auto retry = [this] { return stopping_ || !failing_; };
    if (changed_.wait_for(lock, delay_, retry)) continue;
    delay_ = std::min(delay_ * 2, kMaxRetryDelay);
    Answer(protection_.RetryRestore(), true);
  }
}

void ProtectionWatch::Answer(Outcome outcome, bool retry) {
  if (outcome == Outcome::kNothingToDo) {
    // Nothing left to restore, or the policy is in force again by another install: the run ends.
    // A change the protection had nothing to do for leaves a run as it is.
    if (retry) failing_ = false;
    return;
  }
  if (outcome == Outcome::kFailed) {
    if (failing_) return;
    failing_ = true;
    delay_ = kFirstRetryDelay;
    changed_.notify_all();
  } else {
    failing_ = false;
    changed_.notify_all();
  }
  if (report_) report_(outcome, protection_.LastFilteringFailure());
}

}  // namespace kivovpn::protection
