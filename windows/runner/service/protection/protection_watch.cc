#include "windows/runner/service/protection/protection_watch.h"

#include <utility>

namespace kivovpn::protection {

std::unique_ptr<ProtectionWatch> ProtectionWatch::Start(NetworkProtection& protection,
                                                        Report report, uint32_t& error) {
  std::unique_ptr<ProtectionWatch> watch(new ProtectionWatch());
  auto on_change = [&protection, report = std::move(report)](const platform::FilterChange& change) {
    const NetworkProtection::RestoreOutcome outcome = protection.OnFilterChange(change);
    if (outcome != NetworkProtection::RestoreOutcome::kNothingToDo && report) {
      report(outcome, protection.LastFilteringFailure());
    }
  };
  watch->watcher_ = platform::FilterChangeWatcher::Start(std::move(on_change), error);
  if (!watch->watcher_) return nullptr;
  return watch;
}

}  // namespace kivovpn::protection
