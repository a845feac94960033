// The teardown list's failed removals: deferred to the session's control and retried there until
// they succeed, then the DNS policy reapplied; dropped when no control is bound.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>

#include "windows/runner/platform/core/testing/temp_root.h"
#include "windows/runner/platform/ipc/process.h"
#include "windows/runner/service/network/command_control.h"
#include "windows/runner/service/network/deferred_teardown.h"
#include "windows/runner/service/network/nrpt_dns_actions.h"

namespace kivovpn::network {
namespace {

// A removal that fails its first `failures` runs, the way a route still busy would.
class FlakyRemoval : public Action {
 public:
  explicit FlakyRemoval(int failures) : failures_(failures) {}
  ActionResult Execute(std::ostream&) override {
    ++runs;
    if (runs <= failures_) return ActionFailure{"Windows route action failed: 5"};
    return std::nullopt;
  }
  std::string ToString() const override { return "Remove owned VPN route"; }
  int runs = 0;

 private:
  int failures_;
};

class DeferredTeardown : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(root_.path() / "etc");
    std::ofstream(root_.path() / "etc/resolv.conf", std::ios::binary) << "nameserver 192.0.2.53\n";
  }
  std::string Resolver() {
    std::ifstream in(root_.path() / "etc/resolv.conf", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  platform::TempRoot root_;
  CommandControl control_;
  std::ostringstream log_;
};

TEST_F(DeferredTeardown, AFailedRemovalIsRetriedUntilItSucceeds) {
  auto good = std::make_shared<FlakyRemoval>(0);
  auto flaky = std::make_shared<FlakyRemoval>(2);
  ActionList remove;
  remove.Add(good);
  remove.Add(flaky);
  remove.set_enable_destroy(true);
  {
    const ScopedCommandControl bound(&control_);
    RunTeardownList(remove, root_.paths(), log_);
    RunTeardownList(remove, root_.paths(), log_);  // disabled after the first run
  }
  EXPECT_FALSE(remove.enable_destroy());
  EXPECT_EQ(good->runs, 1);
  EXPECT_EQ(flaky->runs, 1);
  ASSERT_EQ(control_.deferred_cleanup.size(), 1u);
  EXPECT_NE(log_.str().find("action exception: Windows route action failed: 5"), std::string::npos);

  const ScopedCommandControl bound(&control_);
  // A rule the DNS policy applies once it is reapplied: the resolver shows when that happened.
  ASSERT_FALSE(
      NrptActionCreate(root_.paths(), {platform::CurrentProcessId(), {}, {"10.8.0.1"}, {}, {}})
          .Execute(log_));
  const ScopedCleanupMode cleanup;
  // Only the failed removal is retried; it fails once more, then succeeds.
  EXPECT_FALSE(control_.deferred_cleanup[0]());
  EXPECT_EQ(Resolver(), "nameserver 192.0.2.53\n");
  EXPECT_TRUE(control_.deferred_cleanup[0]());
  EXPECT_NE(Resolver().find("nameserver 10.8.0.1"), std::string::npos) << Resolver();
  EXPECT_EQ(good->runs, 1);
  EXPECT_EQ(flaky->runs, 3);
  EXPECT_TRUE(control_.deferred_cleanup[0]());
  EXPECT_EQ(flaky->runs, 3);
}

TEST_F(DeferredTeardown, WithoutAControlFailedRemovalsAreDropped) {
  auto flaky = std::make_shared<FlakyRemoval>(1);
  ActionList remove;
  remove.Add(flaky);
  remove.set_enable_destroy(true);
  RunTeardownList(remove, root_.paths(), log_);
  EXPECT_EQ(flaky->runs, 1);
  EXPECT_TRUE(control_.deferred_cleanup.empty());
}

}  // namespace
}  // namespace kivovpn::network
