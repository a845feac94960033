#include "windows/runner/update/applier/portable_swap.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <string>

#include "windows/runner/common/update/portable_marker.h"
#include "windows/runner/common/update/portable_update_failures.h"
#include "windows/runner/platform/core/fakes/clock_fake.h"
#include "windows/runner/platform/core/testing/temp_root.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/ipc/testing/test_child.h"
#include "windows/runner/update/applier/tests/applier_test_support.h"

namespace kivovpn::update {
namespace {

namespace fs = std::filesystem;
using Tree = testing::FileTree;

Tree Version(const std::string& tag) {
  return {{std::string(kPortableMarkerName), std::string(kPortableMarkerText)},
          {"kivovpn_windows", tag + " client"},
          {"data/app.so", tag + " module"}};
}

void WriteTree(const fs::path& folder, const Tree& tree) {
  for (const auto& [name, content] : tree) {
    fs::create_directories((folder / name).parent_path());
    testing::WriteAll(folder / name, content);
  }
}

// The real steps, with a fault chosen per step: an errno to answer instead of running it, or the
// process killed before or after it.
class ScriptedSteps final : public SwapSteps {
 public:
  enum class Kill { kNone, kBefore, kAfter };
  int kill_at = -1;  // the index of the step whose run is cut
  Kill kill = Kill::kNone;
  int exchange_error = 0;
  int rename_error = 0;
  int steps = 0;

  int Exchange(int folder, const std::string& a, const std::string& b) override {
    return Run(
        [&] { return exchange_error != 0 ? exchange_error : SwapSteps::Exchange(folder, a, b); });
  }
  int RenameNoReplace(int folder, const std::string& from, const std::string& to) override {
    return Run([&] {
      return rename_error != 0 ? rename_error : SwapSteps::RenameNoReplace(folder, from, to);
    });
  }
  int Sync(int folder) override {
    return Run([&] { return SwapSteps::Sync(folder); });
  }

 private:
  template <typename Step>
  int Run(Step step) {
    const int index = steps++;
    if (index == kill_at && kill == Kill::kBefore) ::raise(SIGKILL);
    const int result = step();
    if (index == kill_at && kill == Kill::kAfter) ::raise(SIGKILL);
    return result;
  }
};

class PortableSwapTest : public ::testing::Test {
 protected:
  PortableSwapTest() {
    fs::create_directories(parent_path_);
    WriteTree(parent_path_ / "KivoVPN", old_);
    WriteTree(parent_path_ / ".KivoVPN-update-1", new_);
    parent_ = platform::HeldFile::Open(parent_path_, platform::HeldKind::kDirectory);
    swap_.parent = &parent_;
    swap_.target = "KivoVPN";
    swap_.staging = ".KivoVPN-update-1";
    swap_.backup = ".KivoVPN-backup-1";
    swap_.steps = &steps_;
    swap_.clock = &clock_;
    swap_.sleeper = &sleeper_;
  }

  Tree At(const std::string& name) const { return testing::ReadTree(parent_path_ / name); }

  platform::TempRoot root_;
  fs::path parent_path_ = root_.path() / "home";
  Tree old_ = Version("old");
  Tree new_ = Version("new");
  platform::HeldFile parent_;
  ScriptedSteps steps_;
  platform::FakeClock clock_;
  platform::FakeSleeper sleeper_{clock_};
  PortableSwap swap_;
};

TEST_F(PortableSwapTest, NewVersionInPlaceOldOneInTheBackup) {
  UpdateFailure failure;
  bool staging_holds_new = true;
  ASSERT_TRUE(ReplaceWithRollback(swap_, failure, staging_holds_new));
  EXPECT_TRUE(failure.ok());
  EXPECT_FALSE(staging_holds_new);
  EXPECT_EQ(At("KivoVPN"), new_);
  EXPECT_EQ(At(".KivoVPN-backup-1"), old_);
  EXPECT_FALSE(fs::exists(parent_path_ / ".KivoVPN-update-1"));

  // A new client that cannot start: the old version goes back, the new one to the staging name.
  bool restored_new = false;
  ASSERT_TRUE(RestoreOldVersion(swap_, restored_new));
  EXPECT_TRUE(restored_new);
  EXPECT_EQ(At("KivoVPN"), old_);
  EXPECT_EQ(At(".KivoVPN-update-1"), new_);
  EXPECT_FALSE(fs::exists(parent_path_ / ".KivoVPN-backup-1"));
}

TEST_F(PortableSwapTest, WithoutExchangeTheTwoMovesRunAndUndo) {
  steps_.exchange_error = EINVAL;
  UpdateFailure failure;
  bool staging_holds_new = true;
  ASSERT_TRUE(ReplaceWithRollback(swap_, failure, staging_holds_new));
  EXPECT_EQ(At("KivoVPN"), new_);
  EXPECT_EQ(At(".KivoVPN-backup-1"), old_);
  bool restored_new = false;
  ASSERT_TRUE(RestoreOldVersion(swap_, restored_new));
  EXPECT_EQ(At("KivoVPN"), old_);
  EXPECT_EQ(At(".KivoVPN-update-1"), new_);
}

TEST_F(PortableSwapTest, ATakenBackupNameStopsTheSwapBeforeAnyMove) {
  fs::create_directories(parent_path_ / ".KivoVPN-backup-1");
  UpdateFailure failure;
  bool staging_holds_new = false;
  EXPECT_FALSE(ReplaceWithRollback(swap_, failure, staging_holds_new));
  EXPECT_EQ(failure, (UpdateFailure{std::string(kCodePortableTargetInvalid), "portable_target",
                                    platform::kErrorAccessDenied, 0, 0}));
  EXPECT_TRUE(staging_holds_new);
  EXPECT_EQ(steps_.steps, 0);
  EXPECT_EQ(At("KivoVPN"), old_);
}

TEST_F(PortableSwapTest, AHeldOldVersionIsRetriedForFiveSecondsThenExchangedBack) {
  steps_.rename_error = ETXTBSY;  // a sharing violation
  UpdateFailure failure;
  bool staging_holds_new = false;
  EXPECT_FALSE(ReplaceWithRollback(swap_, failure, staging_holds_new));
  EXPECT_EQ(failure.code, kCodePortableReplaceFailed);
  EXPECT_EQ(failure.stage, kStagePortableReplace);
  EXPECT_EQ(failure.windows_error, platform::kErrorSharingViolation);
  EXPECT_TRUE(staging_holds_new);
  EXPECT_EQ(At("KivoVPN"), old_);
  EXPECT_EQ(At(".KivoVPN-update-1"), new_);
  EXPECT_EQ(sleeper_.sleeps().size(), kMoveRetryLimitMs / kMoveRetryIntervalMs);
  for (const uint64_t sleep : sleeper_.sleeps()) EXPECT_EQ(sleep, kMoveRetryIntervalMs);
}

TEST_F(PortableSwapTest, AKillBeforeOrAfterAnyStepLeavesOneWholeVersionAtThePath) {
  // Exchange, flush, rename to the backup name, flush.
  constexpr int kSteps = 4;
  for (int step = 0; step < kSteps; ++step) {
    for (const auto kill : {ScriptedSteps::Kill::kBefore, ScriptedSteps::Kill::kAfter}) {
      SCOPED_TRACE(::testing::Message()
                   << "step " << step
                   << (kill == ScriptedSteps::Kill::kBefore ? " before" : " after"));
      fs::remove_all(parent_path_);
      fs::create_directories(parent_path_);
      WriteTree(parent_path_ / "KivoVPN", old_);
      WriteTree(parent_path_ / ".KivoVPN-update-1", new_);
      const auto child = platform::TestChild::Start([&]() -> uint32_t {
        const platform::HeldFile parent =
            platform::HeldFile::Open(parent_path_, platform::HeldKind::kDirectory);
        ScriptedSteps steps;
        steps.kill_at = step;
        steps.kill = kill;
        PortableSwap swap = swap_;
        swap.parent = &parent;
        swap.steps = &steps;
        UpdateFailure failure;
        bool staging_holds_new = false;
        ReplaceWithRollback(swap, failure, staging_holds_new);
        return 0;
      });
      ASSERT_TRUE(child);
      EXPECT_FALSE(child->Join()) << "the child was not killed";
      const Tree at_path = At("KivoVPN");
      ASSERT_TRUE(at_path == old_ || at_path == new_);
      const Tree& other = at_path == old_ ? new_ : old_;
      EXPECT_TRUE(At(".KivoVPN-update-1") == other || At(".KivoVPN-backup-1") == other);
    }
  }
}

}  // namespace
}  // namespace kivovpn::update
