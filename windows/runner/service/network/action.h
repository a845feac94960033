// One step of the tunnel's network configuration and the list that runs such steps in the order
// they were added, going on past a failed one and collecting what failed.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <unordered_set>
#include <vector>

namespace kivovpn::network {

// Why an action failed; the text is what the list logs ("Windows route action failed: 5").
struct ActionFailure {
  std::string text;
};
// Empty on success.
using ActionResult = std::optional<ActionFailure>;

class Action {
 public:
  virtual ~Action() = default;
  // Does the work, writing its progress to the log.
  virtual ActionResult Execute(std::ostream& log) = 0;
  virtual std::string ToString() const = 0;

  // Set by the creator to tell failures apart; empty unless set.
  const std::string& mark() const { return mark_; }
  void set_mark(std::string mark) { mark_ = std::move(mark); }

 private:
  std::string mark_;
};

class ActionList {
 public:
  ActionList() { actions_.reserve(kInitialCapacity); }
  virtual ~ActionList() = default;

  void Add(std::shared_ptr<Action> action) { actions_.push_back(std::move(action)); }
  const std::vector<std::shared_ptr<Action>>& actions() const { return actions_; }
  bool empty() const { return actions_.empty(); }

  // Runs every action in the order of addition; a failed one is logged as "action exception: "
  // and its text, and the next one runs. The marks of the failed actions (an unmarked one gives
  // the empty mark): empty exactly when every action succeeded.
  std::unordered_set<std::string> Execute(std::ostream& log);
  // The same, giving the failed actions in the order they ran.
  std::vector<std::shared_ptr<Action>> ExecuteCollectFailed(std::ostream& log);

  // Set by the owner of a teardown list before its setup list runs, so that a setup failing
  // half-way is undone too.
  void set_enable_destroy(bool enabled) { enable_destroy_ = enabled; }
  bool enable_destroy() const { return enable_destroy_; }
  // Runs the list once while enabled, then disables it; does nothing otherwise.
  virtual void Destroy(std::ostream& log);

 private:
  static constexpr size_t kInitialCapacity = 16;

  std::vector<std::shared_ptr<Action>> actions_;
  bool enable_destroy_ = false;
};

}  // namespace kivovpn::network
