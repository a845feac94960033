/*
 * Runs a session's teardown list once and turns the removals that failed into a step that can be
 * called again. The step owns its list and its copy of the paths, so it can outlive the call that
 * made it.
 */
#include "windows/runner/service/network/deferred_teardown.h"

#include <sstream>
#include <utility>

#include "windows/runner/service/network/adapter_dns_actions.h"
#include "windows/runner/service/network/nrpt_dns_actions.h"

namespace kivovpn::network {
namespace {

std::shared_ptr<ActionList> ListOf(const std::vector<std::shared_ptr<Action>>& actions) {
  auto list = std::make_shared<ActionList>();
  for (const auto& action : actions) list->Add(action);
  return list;
}

}  // namespace

void RunTeardownList(ActionList& remove, const platform::SystemPaths& paths, std::ostream& log) {
  if (!remove.enable_destroy()) return;
  const auto failed = remove.ExecuteCollectFailed(log);
  remove.set_enable_destroy(false);
  CommandControl* control = ActiveCommandControl();
  if (failed.empty() || control == nullptr) return;
  control->deferred_cleanup.push_back(MakeDeferredTeardownStep(ListOf(failed), paths));
}

DeferredCleanupStep MakeDeferredTeardownStep(std::shared_ptr<ActionList> failed,
                                             platform::SystemPaths paths) {
  return [list = std::move(failed), paths = std::move(paths)]() mutable noexcept {
    try {
      std::ostringstream discarded;
      // The list shrinks with each call: if one of three removals succeeds, the next call runs
      // two. An exception during the run leaves the previous list in place.
      list = ListOf(list->ExecuteCollectFailed(discarded));
      if (!list->empty()) return false;
      // DNS is reapplied only after the last removal, so the resolver is not set from rules still
      // waiting to be deleted.
      DnsActionApply(paths).Execute(discarded);
      DnsCacheFlushAction(paths).Execute(discarded);
      return true;
    } catch (...) {
      return false;
    }
  };
}

}  // namespace kivovpn::network
