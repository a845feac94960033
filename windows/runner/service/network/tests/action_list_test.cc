/*
 * Exercises the action list with actions that write their name into a shared journal, so a test
 * can compare what ran, and in which order, with what the list returned and logged. The fixture
 * owns journal, list and log; an added action is also handed back, so that a failed one can be
 * matched by identity rather than by name.
 */
#include "windows/runner/service/network/action.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace kivovpn::network {
namespace {

// Notes its name in the shared journal and fails when told to.
class JournalAction : public Action {
 public:
  JournalAction(std::string name, bool fails, std::vector<std::string>& journal)
      : name_(std::move(name)), fails_(fails), journal_(journal) {}
  ActionResult Execute(std::ostream&) override {
    journal_.push_back(name_);
    if (fails_) return ActionFailure{name_ + " failed"};
    return std::nullopt;
  }
  std::string ToString() const override { return name_; }

 private:
  std::string name_;
  bool fails_;
  std::vector<std::string>& journal_;
};

// The actions hold a reference to the journal inside this object, so a fixture must stay where it
// is once actions were added.
struct Fixture {
  std::vector<std::string> journal;
  ActionList list;
  std::ostringstream log;
  std::shared_ptr<Action> Add(const std::string& name, bool fails, const std::string& mark = {}) {
    auto action = std::make_shared<JournalAction>(name, fails, journal);
    action->set_mark(mark);
    list.Add(action);
    return action;
  }
};

TEST(ActionList, RunsInOrderAndAFailingMiddleActionDoesNotStopIt) {
  Fixture f;
  f.Add("first", false, "a");
  const auto middle = f.Add("middle", true, "b");
  f.Add("third", false, "c");
  const auto last = f.Add("last", true);
  // Execute further down runs the same list a second time, so journal and log have to be compared
  // before it.
  const auto failed = f.list.ExecuteCollectFailed(f.log);
  EXPECT_EQ(f.journal, (std::vector<std::string>{"first", "middle", "third", "last"}));
  EXPECT_EQ(failed, (std::vector<std::shared_ptr<Action>>{middle, last}));
  EXPECT_EQ(f.log.str(), "action exception: middle failed\naction exception: last failed\n");

  // The marks of the failed ones; an unmarked failure gives the empty mark.
  EXPECT_EQ(f.list.Execute(f.log), (std::unordered_set<std::string>{"b", ""}));
}

TEST(ActionList, ReportsNothingWhenEveryActionSucceeds) {
  Fixture f;
  f.Add("one", false);
  f.Add("two", false);
  EXPECT_TRUE(f.list.Execute(f.log).empty());
  EXPECT_EQ(f.journal.size(), 2u);
  EXPECT_EQ(f.log.str(), "");
}

TEST(ActionList, DestroyRunsOnlyWhileEnabledAndThenOnce) {
  Fixture f;
  // The action fails on purpose: a failed run must switch the list off just as a successful one
  // would.
  f.Add("undo", true);
  f.list.Destroy(f.log);
  EXPECT_TRUE(f.journal.empty());
  f.list.set_enable_destroy(true);
  f.list.Destroy(f.log);
  EXPECT_FALSE(f.list.enable_destroy());
  f.list.Destroy(f.log);
  EXPECT_EQ(f.journal, (std::vector<std::string>{"undo"}));
}

}  // namespace
}  // namespace kivovpn::network
