/*
 * Runs a list's actions in order and gathers the failures, which Execute reduces to marks and
 * Destroy discards.
 */
#include "windows/runner/service/network/action.h"

namespace kivovpn::network {

std::vector<std::shared_ptr<Action>> ActionList::ExecuteCollectFailed(std::ostream& log) {
  std::vector<std::shared_ptr<Action>> failed;
  for (const auto& action : actions_) {
    if (const ActionResult result = action->Execute(log)) {
      log << "action exception: " << result->text << "\n";
      failed.push_back(action);
    }
  }
  return failed;
}

std::unordered_set<std::string> ActionList::Execute(std::ostream& log) {
  std::unordered_set<std::string> marks;
  // Failures sharing a mark collapse into one entry.
  for (const auto& action : ExecuteCollectFailed(log)) marks.insert(action->mark());
  return marks;
}

void ActionList::Destroy(std::ostream& log) {
  if (!enable_destroy_) return;
  Execute(log);
  // The actions stay in the list, so enabling it again lets Destroy rerun them.
  enable_destroy_ = false;
}

}  // namespace kivovpn::network
