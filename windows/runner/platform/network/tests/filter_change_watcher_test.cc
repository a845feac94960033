#include "windows/runner/platform/network/filter_change_watcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "windows/runner/platform/core/testing/test_prerequisite.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/network/filter_engine.h"
#include "windows/runner/platform/network/testing/lab_command.h"
#include "windows/runner/platform/network/testing/namespace_thread.h"
#include "windows/runner/platform/network/testing/network_lab.h"

namespace kivovpn::platform {
namespace {

// What the watcher reported, waited for by the test thread.
class Reports {
 public:
  void Add(const FilterChange& change) {
    std::lock_guard lock(mutex_);
    changes_.push_back(change);
    changed_.notify_all();
  }
  // Waits (bounded) until `count` reports of our own commits arrived; every report so far.
  std::vector<FilterChange> UntilOwn(size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return Own() >= count; });
    return changes_;
  }

 private:
  size_t Own() const {
    size_t own = 0;
    for (const auto& c : changes_) own += c.by_this_process ? 1 : 0;
    return own;
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<FilterChange> changes_;
};

size_t Outside(const std::vector<FilterChange>& changes) {
  size_t outside = 0;
  for (const auto& c : changes) outside += c.by_this_process ? 0 : 1;
  return outside;
}

TEST(FilterChangeWatcher, ReportsEachTransactionOnOurTablesAndWhoCommittedIt) {
  std::string reason;
  const auto scratch = ScratchNamespace::Create(reason);
  if (!scratch) return MissingPrerequisite("no namespace here: " + reason);
  const std::string ns = scratch->name();
  // Each step is another program's nft, then a commit of our own that marks where it ended: every
  // report of the step arrives before that mark's.
  struct Step {
    std::vector<std::string> nft;
    bool reported;
  };
  const std::vector<Step> kSteps = {
      {{"add", "table", "inet", "elsewhere"}, false},
      {{"add", "chain", "inet", "elsewhere", "c"}, false},
      {{"add", "table", "ip", "kivovpn"}, false},  // another family's table of the same name
      {{"add", "chain", "inet", "kivovpn", "extra"}, true},
      {{"add", "table", "inet", "kivovpn", "{", "flags", "dormant;", "}"}, true},
      {{"add", "table", "inet", "kivovpn_process_1"}, true},
      {{"delete", "chain", "inet", "kivovpn", "extra"}, true},
      {{"flush", "ruleset"}, true},
  };
  const uint32_t done = ResultInNamespaceThread(ns, [&] {
    Reports reports;
    uint32_t error = 0;
    const auto watcher =
        FilterChangeWatcher::Start([&](const FilterChange& c) { reports.Add(c); }, error);
    EXPECT_TRUE(watcher) << error;
    const auto engine = FilterEngine::Open(error);
    EXPECT_TRUE(engine) << error;
    if (!watcher || !engine) return kErrorGenFailure;
    auto changes = reports.UntilOwn(1);
    EXPECT_EQ(Outside(changes), 0u) << "the engine's own table";
    size_t own = 1;
    size_t outside = 0;
    for (const auto& step : kSteps) {
      std::vector<std::string> argv{"ip", "netns", "exec", ns, "nft"};
      argv.insert(argv.end(), step.nft.begin(), step.nft.end());
      EXPECT_EQ(RunLabCommand(argv), kErrorSuccess) << step.nft[0] << " " << step.nft[1];
      FilterBatch mark;
      mark.WriteRecord("sentinel", std::vector<uint8_t>{1});
      EXPECT_EQ(engine->Commit(mark), kErrorSuccess);
      changes = reports.UntilOwn(++own);
      outside += step.reported ? 1 : 0;
      const std::string what = step.nft[0] + " " + step.nft[1] + " " + step.nft.back();
      EXPECT_EQ(Outside(changes), outside) << what;
      if (!step.reported || Outside(changes) != outside) continue;
      // The step's report sits just before the mark's: named after nft's thread, with a
      // generation between the marks'.
      const FilterChange& step_report = changes[changes.size() - 2];
      EXPECT_FALSE(step_report.by_this_process) << what;
      EXPECT_FALSE(step_report.lost) << what;
      EXPECT_NE(step_report.committer, 0u) << what;
      EXPECT_EQ(step_report.generation + 1, changes.back().generation) << what;
    }
    return kErrorSuccess;
  });
  EXPECT_EQ(done, kErrorSuccess);
}

}  // namespace
}  // namespace kivovpn::platform
