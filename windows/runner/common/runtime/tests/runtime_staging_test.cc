/*
 * Tests staging: copying a user's portable runtime files into a root-owned folder under the
 * program folder, after checking them against the manifest. Fakes for clock, sleep and machine
 * type are handed in through a context, so waiting for the lock takes no real time. The tests go
 * from first publication and reuse, through refusals and changed or leftover folders, to launchers
 * competing for one machine-wide lock, which staging has to hold before it creates the runtime
 * root.
 */
#include "windows/runner/common/runtime/runtime_staging.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "windows/runner/common/integrity/file_hash.h"
#include "windows/runner/common/runtime/runtime_folder_verification.h"
#include "windows/runner/common/runtime/tests/runtime_folder_fixture.h"
#include "windows/runner/platform/core/fakes/clock_fake.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/files/machine_lock.h"
#include "windows/runner/platform/ipc/process.h"
#include "windows/runner/platform/ipc/testing/test_child.h"

namespace kivovpn::runtime {
namespace {

namespace fs = std::filesystem;
using test_fixture::kOtherUserId;
using test_fixture::RuntimeFolderFixture;

// Gives staging a fixed answer about the machine: true lets it go on, false gets it refused with a
// bad format error.
class FixedMachine final : public platform::MachineProbe {
 public:
  explicit FixedMachine(bool native) : native_(native) {}
  bool IsNativeX64() const override { return native_; }

 private:
  bool native_;
};

// Sleeps on the fake clock and runs a hook once, where another launcher could act.
class HookSleeper final : public platform::Sleeper {
 public:
  explicit HookSleeper(platform::FakeClock& clock) : clock_(clock) {}
  // Time moves before the hook runs, so the hook sees the clock after the wait. std::exchange
  // empties the member before the call, so a hook that sleeps again cannot start itself a second
  // time.
  void SleepMs(uint64_t ms) override {
    ++sleeps;
    clock_.Advance(ms);
    if (hook) std::exchange(hook, nullptr)();
  }
  std::function<void()> hook;
  int sleeps = 0;

 private:
  platform::FakeClock& clock_;
};

struct Status {
  uint32_t uid;
  uint32_t mode;
};

// Uses lstat, so a symbolic link is reported as itself instead of its target. The mask 07777 keeps
// the permission bits with setuid, setgid and sticky and drops the file type. A failed lstat marks
// the test as failed without ending it.
Status StatusOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return {info.st_uid, static_cast<uint32_t>(info.st_mode & 07777)};
}

std::set<std::string> Entries(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// The runtime's files in a portable folder of a test user, as the manifest lists them, and no
// runtime root under the program folder yet.
class RuntimeStagingTest : public ::testing::Test {
 protected:
  // The fixture builds the files in their final place; moving them away turns them into the
  // portable copy and leaves the runtime root empty. That matters, since fs::remove takes an empty
  // folder but throws on one that still has contents.
  void SetUp() override {
    fixture_.Stage();
    portable_ = fixture_.root().path() / "home/user/KivoVPN";
    fs::create_directories(portable_.parent_path());
    fs::rename(fixture_.folder(), portable_);
    fs::remove(RuntimeRoot());
    for (const auto& entry : fs::recursive_directory_iterator(portable_)) {
      test_fixture::SetOwnerAndMode(entry.path(), kOtherUserId, entry.is_directory() ? 0755 : 0644);
    }
    // The recursive iterator does not visit the folder it starts from, so the top gets its owner
    // and mode here.
    test_fixture::SetOwnerAndMode(portable_, kOtherUserId, 0755);
  }

  fs::path RuntimeRoot() const { return fixture_.folder().parent_path(); }
  bool Stage(fs::path* folder, uint32_t* code) {
    return StageRuntimeFiles(portable_, fixture_.manifest(), context_, folder, code);
  }

  // Declaration order matters: members are initialised from top to bottom, and context_ at the end
  // takes in the fixture's paths, the clock, the sleeper and the machine.
  RuntimeFolderFixture fixture_;
  fs::path portable_;
  platform::FakeClock clock_;
  HookSleeper sleeper_{clock_};
  FixedMachine machine_{true};
  StagingContext context_{fixture_.paths(), clock_, sleeper_, machine_};
};

TEST_F(RuntimeStagingTest, FirstStagingPublishesARootOnlyCopyAndTheNextReusesIt) {
  fs::path folder;
  uint32_t code = 1;
  ASSERT_TRUE(Stage(&folder, &code)) << code;
  EXPECT_EQ(code, platform::kErrorSuccess);
  EXPECT_EQ(folder, fixture_.folder());
  EXPECT_TRUE(VerifyRuntimeTree(folder, fixture_.manifest(), fixture_.paths()));
  // Nothing but the published folder and the journal's neighbours: the staging folder was moved.
  EXPECT_EQ(Entries(RuntimeRoot()), std::set<std::string>{folder.filename().string()});

  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const Status status = StatusOf(entry.path());
    const std::string relative = entry.path().lexically_relative(folder).string();
    // Folders and the service program get 0755, other files 0644, whatever the portable copy had:
    // there the service was 0644.
    const uint32_t mode = entry.is_directory() || relative == "kivovpn-service" ? 0755u : 0644u;
    EXPECT_EQ(status.uid, 0u) << relative;
    EXPECT_EQ(status.mode, mode) << relative;
  }
  EXPECT_EQ(StatusOf(folder).mode, 0755u);
  EXPECT_EQ(StatusOf(RuntimeRoot()).mode, 0755u);

  // An unchanged write time shows that the second call reused the file instead of copying it
  // again.
  const auto published = fs::last_write_time(folder / "kivovpn-service");
  fs::path again;
  ASSERT_TRUE(Stage(&again, &code)) << code;
  EXPECT_EQ(again, folder);
  EXPECT_EQ(fs::last_write_time(folder / "kivovpn-service"), published);
  EXPECT_EQ(Entries(RuntimeRoot()).size(), 1u);
}

TEST_F(RuntimeStagingTest, RefusalsBeforeAnythingIsCreated) {
  RuntimeManifest invalid = fixture_.manifest();
  invalid.entries.clear();
  FixedMachine other_machine(false);
  const StagingContext elsewhere{fixture_.paths(), clock_, sleeper_, other_machine};
  fs::path folder;
  uint32_t code = 0;
  // The first three calls each break one precondition and get a code of their own: no output path,
  // a machine that is not native x64, a manifest without entries.
  EXPECT_FALSE(StageRuntimeFiles(portable_, fixture_.manifest(), context_, nullptr, &code));
  EXPECT_EQ(code, platform::kErrorInvalidParameter);
  EXPECT_FALSE(StageRuntimeFiles(portable_, fixture_.manifest(), elsewhere, &folder, &code));
  EXPECT_EQ(code, platform::kErrorBadExeFormat);
  EXPECT_FALSE(StageRuntimeFiles(portable_, invalid, context_, &folder, &code));
  EXPECT_EQ(code, platform::kErrorInvalidData);

  // A portable file changed after the client started: same size, other bytes; then another size.
  test_fixture::WriteTestFile(portable_ / "third_party_notices.md",
                              "contents of third_party_notices.mx\n");
  EXPECT_FALSE(Stage(&folder, &code));
  EXPECT_EQ(code, platform::kErrorInvalidData);
  test_fixture::WriteTestFile(portable_ / "third_party_notices.md", "short\n");
  EXPECT_FALSE(Stage(&folder, &code));
  EXPECT_EQ(code, platform::kErrorInvalidData);
  EXPECT_FALSE(fs::exists(RuntimeRoot()));
  EXPECT_TRUE(folder.empty());
}

TEST_F(RuntimeStagingTest, APublishedFolderThatChangedBlocksAndIsNotRepaired) {
  fs::path folder;
  uint32_t code = 1;
  ASSERT_TRUE(Stage(&folder, &code)) << code;
  test_fixture::WriteTestFile(folder / "wireguard_notice.md", "contents of wireguard_notice.mX\n");
  fs::path again;
  EXPECT_FALSE(Stage(&again, &code));
  EXPECT_EQ(code, platform::kErrorInvalidData);
  EXPECT_EQ(test_fixture::ReadWholeFile(folder / "wireguard_notice.md").size(),
            std::string("contents of wireguard_notice.mX\n").size());
  EXPECT_EQ(Entries(RuntimeRoot()).size(), 1u);  // no new staging either

  // A stranger's file in it blocks too.
  test_fixture::WriteTestFile(folder / "wireguard_notice.md", "contents of wireguard_notice.md\n");
  // With the original bytes back the folder is accepted, so the earlier refusal came from the
  // contents and is not remembered.
  ASSERT_TRUE(Stage(&again, &code)) << code;
  test_fixture::WriteTestFile(folder / "extra.so", "x");
  EXPECT_FALSE(Stage(&again, &code));
  EXPECT_EQ(code, platform::kErrorAccessDenied);
}

TEST_F(RuntimeStagingTest, ALeftoverStagingFolderIsIgnoredAndANewReleaseGetsItsOwnFolder) {
  const fs::path leftover = RuntimeRoot() / ".staging-0123456789abcdef0123456789abcdef";
  test_fixture::MakeTestFolder(leftover);
  test_fixture::WriteTestFile(leftover / "kivovpn-service", "half");
  fs::path first;
  uint32_t code = 1;
  ASSERT_TRUE(Stage(&first, &code)) << code;
  EXPECT_EQ(Entries(RuntimeRoot()),
            (std::set<std::string>{leftover.filename().string(), first.filename().string()}));

  // The next release changes one licence text: another digest, another folder beside the first.
  const std::string licence = "Apache License 2.0, revised\n";
  test_fixture::WriteTestFile(portable_ / "licenses/LICENSE-openssl.txt", licence);
  test_fixture::SetOwnerAndMode(portable_ / "licenses/LICENSE-openssl.txt", kOtherUserId, 0644);
  RuntimeManifest next = fixture_.manifest();
  for (ManifestFileEntry& entry : next.entries) {
    if (entry.path != "licenses/LICENSE-openssl.txt") continue;
    entry.size = licence.size();
    ASSERT_TRUE(integrity::Sha256HexOfBuffer(
        {reinterpret_cast<const uint8_t*>(licence.data()), licence.size()}, entry.sha256));
  }
  // The version stays the same, so the digest alone has to give the new release its own folder
  // name.
  next.digest = std::string(64, 'e');
  fs::path second;
  ASSERT_TRUE(StageRuntimeFiles(portable_, next, context_, &second, &code)) << code;
  EXPECT_NE(second, first);
  EXPECT_EQ(second.parent_path(), RuntimeRoot());
  EXPECT_TRUE(VerifyRuntimeTree(first, fixture_.manifest(), fixture_.paths()));
  EXPECT_TRUE(VerifyRuntimeTree(second, next, fixture_.paths()));
}

TEST_F(RuntimeStagingTest, AnUntrustedProgramFolderIsRefused) {
  // Anyone may write here now, so a root-owned folder below it could be renamed or replaced;
  // staging refuses before making one.
  fs::permissions(fixture_.paths().ProgramFiles(), fs::perms(0777));
  fs::path folder;
  uint32_t code = 0;
  EXPECT_FALSE(Stage(&folder, &code));
  EXPECT_EQ(code, platform::kErrorAccessDenied);
  EXPECT_FALSE(fs::exists(RuntimeRoot()));
}

TEST_F(RuntimeStagingTest, ALockHeldByAHungLauncherTimesOutAfterThirtySeconds) {
  // Made here first, so that the child only opens what exists.
  std::unique_ptr<platform::MachineLockNamespace> space;
  platform::MachineLock probe;
  ASSERT_EQ(platform::MachineLockNamespace::Open(fixture_.paths(), platform::kGlobalLockNamespace,
                                                 true, space),
            platform::kErrorSuccess);
  ASSERT_EQ(platform::MachineLock::Open(*space, kPrepareLockName, true, probe),
            platform::kErrorSuccess);
  auto hung = platform::TestChild::Start([paths = fixture_.paths()]() -> uint32_t {
    std::unique_ptr<platform::MachineLockNamespace> space;
    platform::MachineLock lock;
    if (platform::MachineLockNamespace::Open(paths, platform::kGlobalLockNamespace, false, space) !=
            0 ||
        platform::MachineLock::Open(*space, kPrepareLockName, false, lock) != 0) {
      return 1;
    }
    // The parent's look takes the lock shared for an instant, which refuses a take meanwhile.
    uint32_t taken;
    while ((taken = lock.TryAcquire()) == platform::kErrorBusy) ::usleep(1000);
    if (taken != 0) return 1;
    // pause returns after a handled signal, so the loop keeps the child, and with it the lock, in
    // place until it is killed.
    for (;;) ::pause();
  });
  ASSERT_TRUE(hung);
  uint32_t error = 0;
  const auto child = platform::ProcessRef::Open(hung->Pid(), error);
  ASSERT_TRUE(child);
  // The child holds the lock once a look from here finds it taken.
  for (bool held = false; !held;) {
    // Ends the loop if the child gave up; otherwise held would stay false and the loop would not
    // stop.
    ASSERT_TRUE(child->IsAlive()) << "the child could not take the lock";
    ASSERT_EQ(probe.IsHeldElsewhere(held), platform::kErrorSuccess);
  }

  fs::path folder;
  uint32_t code = 0;
  const uint64_t start = clock_.NowMs();
  EXPECT_FALSE(Stage(&folder, &code));
  EXPECT_EQ(code, platform::kErrorTimeout);
  // The clock moves just when staging sleeps, so the sleeps must add up to the limit exactly,
  // without overshooting it.
  EXPECT_EQ(clock_.NowMs() - start, kPrepareLockWaitMs);
  EXPECT_FALSE(fs::exists(RuntimeRoot()));

  // A launcher that died left its lock free.
  hung->Kill();
  // The lock is free once the process has gone, so its end is awaited before the next attempt.
  hung->Join();
  ASSERT_TRUE(Stage(&folder, &code)) << code;
}

TEST_F(RuntimeStagingTest, ASecondLauncherWaitsForTheFirstAndReusesItsFolder) {
  std::unique_ptr<platform::MachineLockNamespace> space;
  platform::MachineLock first;
  ASSERT_EQ(platform::MachineLockNamespace::Open(fixture_.paths(), platform::kGlobalLockNamespace,
                                                 true, space),
            platform::kErrorSuccess);
  ASSERT_EQ(platform::MachineLock::Open(*space, kPrepareLockName, true, first),
            platform::kErrorSuccess);
  // Held by another object in the same process, which the lock has to treat like a foreign
  // launcher: staging must find it busy.
  ASSERT_EQ(first.TryAcquire(), platform::kErrorSuccess);
  fs::path staged_first;
  // The release comes first, or the nested staging would wait on this very lock. That staging gets
  // a clock and a sleeper of its own, so its sleeps do not count towards the one expected below.
  sleeper_.hook = [&] {
    // The first launcher finishes its staging while the second waits.
    first.Release();
    platform::FakeClock clock;
    platform::FakeSleeper sleeper(clock);
    uint32_t code = 1;
    const StagingContext context{fixture_.paths(), clock, sleeper, machine_};
    EXPECT_TRUE(StageRuntimeFiles(portable_, fixture_.manifest(), context, &staged_first, &code));
  };
  fs::path folder;
  uint32_t code = 1;
  ASSERT_TRUE(Stage(&folder, &code)) << code;
  // One failed try, one sleep in which the hook runs, then the lock is free and the finished
  // folder is found.
  EXPECT_EQ(sleeper_.sleeps, 1);
  EXPECT_EQ(folder, staged_first);
  EXPECT_EQ(Entries(RuntimeRoot()).size(), 1u);
}

}  // namespace
}  // namespace kivovpn::runtime
