/*
 * Exercises lock files kept in a folder per namespace, with real child processes as rivals.
 * Opening a namespace comes first, then opening a lock in it, then trying to acquire it; each step
 * has its own refusals. Some tests damage the folder or plant something under the lock's name
 * beforehand and check the error code. Others let two holders compete, within one process or
 * across two, and watch who gets the lock after a release, a close or a death. Files of another
 * account are made by a child running under that uid, which requires root.
 */
#include "windows/runner/platform/files/machine_lock.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "windows/runner/platform/core/manual_reset_event.h"
#include "windows/runner/platform/core/testing/temp_root.h"
#include "windows/runner/platform/core/wait_handle.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/files/posix_acl_linux.h"
#include "windows/runner/platform/ipc/process.h"
#include "windows/runner/platform/ipc/testing/test_child.h"

namespace kivovpn::platform {
namespace {

namespace fs = std::filesystem;

// The namespace's name is also its folder's name below LockFolder(), which is how the tests reach
// it to plant things.
constexpr std::string_view kSpace = "TestSpace";
constexpr uint32_t kOtherUid = 4242;

// A child process that runs `take` and, when it answers kErrorSuccess, keeps running (and holding
// what it took, in objects that outlive the take) until Kill.
class Holder {
 public:
  // The take's answer, once the child has it.
  uint32_t Start(std::function<uint32_t()> take) {
    // ready_ is set in the child and waited on in the parent, so both events have to exist before
    // the child starts. finish_ is never set: waiting on it just keeps the child, and what it
    // took, alive.
    child_ = TestChild::Start([this, take] {
      const uint32_t result = take();
      // A failed take ends the child at once, and its code reaches the parent through Join.
      if (result != kErrorSuccess) return result;
      ready_->Set();
      finish_->Wait(kInfinite);
      return result;
    });
    if (!child_) return kErrorGenFailure;
    uint32_t error = 0;
    const std::unique_ptr<ProcessRef> process = ProcessRef::Open(child_->Pid(), error);
    if (process) {
      // Waits for whichever comes first. With ready_ alone, a child whose take failed would leave
      // the parent waiting forever.
      const WaitHandle handles[] = {ready_->Handle(), process->Handle()};
      WaitForAny(handles, kInfinite);
    }
    // An event that was set means the take succeeded and the child is still holding. Otherwise the
    // child has ended and its exit code is the answer.
    if (ready_->IsSet()) return kErrorSuccess;
    return child_->Join().value_or(kErrorGenFailure);
  }
  void Kill() {
    child_->Kill();
    // Waits until the child is really gone, so a caller that looks at the lock next doesn't race
    // with its death.
    child_->Join();
  }

 private:
  std::unique_ptr<ManualResetEvent> ready_ = ManualResetEvent::Create();
  std::unique_ptr<ManualResetEvent> finish_ = ManualResetEvent::Create();
  std::unique_ptr<TestChild> child_;
};

// Creates the folder and the lock file where needed. The namespace object is gone on return, so
// the opened lock has to work without it.
uint32_t OpenLock(const SystemPaths& paths, std::string_view name, MachineLock& lock) {
  std::unique_ptr<MachineLockNamespace> space;
  if (const uint32_t error = MachineLockNamespace::Open(paths, kSpace, true, space)) return error;
  return MachineLock::Open(*space, name, true, lock);
}

// Doesn't wait for a holder: it returns kErrorBusy, and the lock object stays open for another
// try.
uint32_t TakeLock(const SystemPaths& paths, std::string_view name, MachineLock& lock) {
  if (const uint32_t error = OpenLock(paths, name, lock)) return error;
  return lock.TryAcquire();
}

TEST(MachineLockName, StaysInsideItsFolder) {
  struct Case {
    std::string name;
    bool valid;
  };
  // 255 characters is the longest name allowed and 256 the first one refused. The explicit length
  // of 8 keeps the zero byte inside the string; without it the name would end at "nul" and be
  // valid.
  const Case cases[] = {
      {"ExclusiveRuntime", true},
      {"KivoVPN-ExclusiveRuntime-v1", true},
      {".hidden", true},
      {std::string(255, 'a'), true},
      {std::string(256, 'a'), false},
      {"", false},
      {".", false},
      {"..", false},
      {"../escape", false},
      {"a/b", false},
      {"/absolute", false},
      {"Global\\Name", false},
      {std::string("nul\0byte", 8), false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsValidMachineLockName(c.name), c.valid) << c.name;
}

TEST(MachineLockNamespace, IsCreatedRootOnly) {
  const TempRoot root;
  std::unique_ptr<MachineLockNamespace> space;
  // Without leave to create, an absent folder is an error. The same call succeeds further down,
  // once the folder exists.
  EXPECT_EQ(MachineLockNamespace::Open(root.paths(), kSpace, false, space), kErrorFileNotFound);
  ASSERT_EQ(MachineLockNamespace::Open(root.paths(), kSpace, true, space), kErrorSuccess);
  const fs::path folder = root.paths().LockFolder() / kSpace;
  // Compares the whole mode, so any bit for the group or others fails.
  EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all);
  EXPECT_EQ(MachineLockNamespace::Open(root.paths(), kSpace, false, space), kErrorSuccess);
  EXPECT_EQ(MachineLockNamespace::Open(root.paths(), "..", true, space), kErrorInvalidName);
  // space held an open namespace from the line before; a failed Open must clear it, so a caller
  // can't go on with the earlier one.
  EXPECT_FALSE(space);
}

TEST(MachineLockNamespace, RefusesAFolderOthersCouldChange) {
  struct Case {
    const char* what;
    // Runs while the namespace is still open, because changing the owner goes through its folder
    // handle.
    std::function<void(const fs::path& folder, MachineLockNamespace& space)> spoil;
  };
  const Case cases[] = {
      {"writable by others",
       [](const fs::path& folder, MachineLockNamespace&) {
         fs::permissions(folder, fs::perms::owner_all | fs::perms::others_all);
       }},
      {"writable by the group",
       [](const fs::path& folder, MachineLockNamespace&) {
         fs::permissions(folder, fs::perms::owner_all | fs::perms::group_all);
       }},
      {"owned by another user",
       [](const fs::path&, MachineLockNamespace& space) {
         ASSERT_EQ(SetProtectedSecurity(space.FolderHandle(), kOtherUid, kOtherUid, 0700),
                   kErrorSuccess);
       }},
      {"a symlink to a root-only folder",
       [](const fs::path& folder, MachineLockNamespace&) {
         // The link's target has an owner and mode that would pass on their own, so the refusal is
         // for the link itself.
         fs::create_directory(folder.parent_path() / "elsewhere");
         fs::permissions(folder.parent_path() / "elsewhere", fs::perms::owner_all);
         fs::remove(folder);
         // The target is relative to the link's own folder, so it finds the "elsewhere" made
         // beside it.
         fs::create_directory_symlink("elsewhere", folder);
       }},
      {"a file",
       [](const fs::path& folder, MachineLockNamespace&) {
         fs::remove(folder);
         std::ofstream(folder) << "x";
       }},
  };
  for (const auto& c : cases) {
    const TempRoot root;
    std::unique_ptr<MachineLockNamespace> space;
    ASSERT_EQ(MachineLockNamespace::Open(root.paths(), kSpace, true, space), kErrorSuccess);
    c.spoil(root.paths().LockFolder() / kSpace, *space);
    // Even with leave to create, Open has to refuse the folder and not repair or replace it.
    EXPECT_EQ(MachineLockNamespace::Open(root.paths(), kSpace, true, space), kErrorAccessDenied)
        << c.what;
    EXPECT_EQ(MachineLockNamespace::Open(root.paths(), kSpace, false, space), kErrorAccessDenied)
        << c.what;
  }
}

TEST(MachineLock, ExcludesAnotherProcessUntilItDies) {
  const TempRoot root;
  // Filled in the child's copy of memory only; it outlives the take there.
  MachineLock in_child;
  Holder holder;
  ASSERT_EQ(holder.Start([&] { return TakeLock(root.paths(), "Lock", in_child); }), kErrorSuccess);
  // Opening succeeds while the child holds the lock; only acquiring it is exclusive.
  MachineLock lock;
  ASSERT_EQ(OpenLock(root.paths(), "Lock", lock), kErrorSuccess);
  // Starts with the opposite of the expected answer, so the check fails if the call leaves it
  // unwritten.
  bool held = false;
  EXPECT_EQ(lock.IsHeldElsewhere(held), kErrorSuccess);
  EXPECT_TRUE(held);
  EXPECT_EQ(lock.TryAcquire(), kErrorBusy);
  EXPECT_FALSE(lock.IsOwned());
  // The holder dies without letting go: the lock is abandoned and simply taken.
  holder.Kill();
  EXPECT_EQ(lock.IsHeldElsewhere(held), kErrorSuccess);
  EXPECT_FALSE(held);
  // Plain success: a caller gets no separate code telling that the previous holder died.
  EXPECT_EQ(lock.TryAcquire(), kErrorSuccess);
  EXPECT_TRUE(lock.IsOwned());
}

TEST(MachineLock, TwoHoldersInOneProcessExcludeEachOther) {
  const TempRoot root;
  MachineLock first;
  MachineLock second;
  ASSERT_EQ(TakeLock(root.paths(), "Lock", first), kErrorSuccess);
  // Ownership goes with the lock object and not with the process, or a second take from the same
  // process would succeed.
  EXPECT_EQ(TakeLock(root.paths(), "Lock", second), kErrorBusy);
  EXPECT_TRUE(second.IsValid());
  bool held = false;
  EXPECT_EQ(second.IsHeldElsewhere(held), kErrorSuccess);
  EXPECT_TRUE(held);
  // Looking from the owner changes nothing about its own lock.
  EXPECT_EQ(first.IsHeldElsewhere(held), kErrorSuccess);
  // Still busy, so the look from first did not drop its lock.
  EXPECT_EQ(second.TryAcquire(), kErrorBusy);
  // Release gives up ownership but keeps the file open, so first can try again later without
  // another Open.
  first.Release();
  EXPECT_TRUE(first.IsValid());
  EXPECT_EQ(second.TryAcquire(), kErrorSuccess);
  EXPECT_EQ(first.TryAcquire(), kErrorBusy);
  // Close gives up the lock as well, which the last line shows, and leaves the object invalid.
  second.Close();
  EXPECT_FALSE(second.IsValid());
  EXPECT_EQ(first.TryAcquire(), kErrorSuccess);
}

TEST(MachineLock, LookingLeavesTheLockFree) {
  const TempRoot root;
  MachineLock looker;
  MachineLock taker;
  ASSERT_EQ(OpenLock(root.paths(), "Lock", looker), kErrorSuccess);
  bool held = true;
  EXPECT_EQ(looker.IsHeldElsewhere(held), kErrorSuccess);
  EXPECT_FALSE(held);
  // A look that worked by taking the lock and keeping it would make this fail with kErrorBusy.
  EXPECT_EQ(TakeLock(root.paths(), "Lock", taker), kErrorSuccess);
  // A lock that was never opened gives an error of its own, distinct from a busy one.
  EXPECT_EQ(MachineLock().TryAcquire(), kErrorInvalidHandle);
}

TEST(MachineLock, OpensOnlyARegularFileWithOneLink) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& folder)> plant;
    uint32_t expected;
  };
  // The planted links lead to an ordinary lock file, so only the way the name reaches it is at
  // fault. A second hard link would let the same file be locked under two names.
  const Case cases[] = {
      {"missing", [](const fs::path&) {}, kErrorFileNotFound},
      {"a lock file", [](const fs::path& f) { std::ofstream(f / "Lock"); }, kErrorSuccess},
      {"a symlink to a lock file",
       [](const fs::path& f) {
         std::ofstream(f / "Other");
         fs::create_symlink("Other", f / "Lock");
       },
       kErrorAccessDenied},
      {"a second link",
       [](const fs::path& f) {
         std::ofstream(f / "Other");
         fs::create_hard_link(f / "Other", f / "Lock");
       },
       kErrorAccessDenied},
      {"a folder", [](const fs::path& f) { fs::create_directory(f / "Lock"); },
       kErrorAccessDenied},
  };
  for (const auto& c : cases) {
    const TempRoot root;
    std::unique_ptr<MachineLockNamespace> space;
    ASSERT_EQ(MachineLockNamespace::Open(root.paths(), kSpace, true, space), kErrorSuccess);
    c.plant(root.paths().LockFolder() / kSpace);
    MachineLock lock;
    // The false withholds leave to create; otherwise the absent file would be made and the first
    // case would succeed.
    EXPECT_EQ(MachineLock::Open(*space, "Lock", false, lock), c.expected) << c.what;
    EXPECT_EQ(lock.IsValid(), c.expected == kErrorSuccess) << c.what;
  }
}

TEST(MachineLock, TrustsOnlyALockFileRootAloneCouldWrite) {
  struct Case {
    const char* what;
    fs::perms mode;
    bool made_by_other_user;
    uint32_t expected;
  };
  // Reading by others is accepted, since 0644 passes. A write bit for the group or others, or
  // another owner, is refused.
  const Case cases[] = {
      {"root's, 0600", fs::perms::owner_read | fs::perms::owner_write, false, kErrorSuccess},
      {"root's, 0644", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                           fs::perms::others_read, false, kErrorSuccess},
      {"root's, writable by others", fs::perms::owner_read | fs::perms::others_write, false,
       kErrorAccessDenied},
      {"root's, writable by the group", fs::perms::owner_read | fs::perms::group_write, false,
       kErrorAccessDenied},
      {"another user's", fs::perms::owner_read | fs::perms::owner_write, true,
       kErrorAccessDenied},
  };
  for (const auto& c : cases) {
    const TempRoot root;
    std::unique_ptr<MachineLockNamespace> space;
    ASSERT_EQ(MachineLockNamespace::Open(root.paths(), kSpace, true, space), kErrorSuccess);
    const fs::path folder = root.paths().LockFolder() / kSpace;
    if (c.made_by_other_user) {
      // A squatter's file: made by a real process of another account.
      // The squatter must reach the folder: the private root is closed to others.
      fs::permissions(root.path(), fs::perms::others_exec, fs::perm_options::add);
      // Opened to all just long enough for the child to create its file; the mode goes back to
      // owner-only after it has ended.
      fs::permissions(folder, fs::perms::all);
      // The child runs under the other uid, so the file belongs to that account from the moment it
      // is made.
      auto child = TestChild::Start(
          [&] { return std::ofstream(folder / "Lock") ? kErrorSuccess : kErrorAccessDenied; },
          kOtherUid);
      ASSERT_TRUE(child);
      ASSERT_EQ(child->Join(), std::optional<uint32_t>(kErrorSuccess));
      fs::permissions(folder, fs::perms::owner_all);
    } else {
      std::ofstream(folder / "Lock");
    }
    // Sets the mode exactly, whatever umask the file was created under; root may do so on the
    // other user's file too.
    fs::permissions(folder / "Lock", c.mode);
    MachineLock lock;
    // Open succeeds in every case, even for another user's file. The owner and mode are judged
    // only by CheckTrusted, so a caller who relies on them has to call it as well.
    ASSERT_EQ(MachineLock::Open(*space, "Lock", false, lock), kErrorSuccess) << c.what;
    EXPECT_EQ(lock.CheckTrusted(), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace kivovpn::platform
