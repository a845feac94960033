/*
 * Exercises the runtime lock on throwaway machine roots, with child processes as rival runtimes.
 * Holder runs one take in a child, signals that it was tried, and keeps the child alive until the
 * parent finishes or kills it; meanwhile the parent makes its own take and compares error codes.
 * Events set the order of steps, so no test relies on sleeping. Other tests change owners and
 * modes on disk to separate a genuine earlier lock from one that must be ignored.
 */
#include "windows/runner/common/runtime_lock/runtime_lock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "windows/runner/platform/core/last_error.h"
#include "windows/runner/platform/core/manual_reset_event.h"
#include "windows/runner/platform/core/testing/temp_root.h"
#include "windows/runner/platform/core/wait_handle.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/files/machine_lock.h"
#include "windows/runner/platform/ipc/process.h"
#include "windows/runner/platform/ipc/testing/test_child.h"

namespace kivovpn::runtime_lock {
namespace {

namespace fs = std::filesystem;
using platform::kErrorAccessDenied;
using platform::kErrorBusy;
using platform::kErrorInvalidHandle;
using platform::kErrorInvalidName;
using platform::kErrorSuccess;
using platform::TempRoot;
using platform::TestChild;

constexpr uint32_t kOtherUid = 4242;

// What AcquireRuntimeLock answers: kErrorSuccess, or the thread's last error.
uint32_t Acquire(RuntimeLock& lock) {
  // Cleared first, so a failure that set no error comes back as kErrorSuccess and fails the
  // expectation instead of showing a stale code.
  platform::SetLastError(kErrorSuccess);
  return AcquireRuntimeLock(lock) ? kErrorSuccess : platform::GetLastError();
}

// A child process that tries `take` once, says so, and keeps running (holding what it took in
// objects that outlive the take) until Finish or Kill.
class Holder {
 public:
  // The result of `take` becomes the child's result, which Finish hands back. Objects that `take`
  // captures by reference must outlive the child's wait, or the lock would be gone before the
  // parent looks.
  bool Start(std::function<uint32_t()> take) {
    child_ = TestChild::Start([this, take] {
      const uint32_t result = take();
      // Set whatever the take answered, so a refused take wakes the parent too.
      tried_->Set();
      finish_->Wait(platform::kInfinite);
      return result;
    });
    return child_ != nullptr;
  }
  // Waits until the take was tried (or the child ended without trying).
  void WaitTried() {
    // The process handle is waited on as well because a child that dies inside the take never sets
    // the event, and the wait has no time limit.
    uint32_t error = 0;
    const auto process = platform::ProcessRef::Open(child_->Pid(), error);
    if (!process) return;
    const platform::WaitHandle handles[] = {tried_->Handle(), process->Handle()};
    platform::WaitForAny(handles, platform::kInfinite);
  }
  std::optional<uint32_t> Finish() {
    finish_->Set();
    return child_->Join();
  }
  // finish_ stays unset, so the child never gets past its wait and no release code runs in it.
  // Join makes sure it is gone before the parent tries the lock again.
  void Kill() {
    child_->Kill();
    child_->Join();
  }

 private:
  // Both events exist before Start, so the child and the parent work with the same pair.
  std::unique_ptr<platform::ManualResetEvent> tried_ = platform::ManualResetEvent::Create();
  std::unique_ptr<platform::ManualResetEvent> finish_ = platform::ManualResetEvent::Create();
  std::unique_ptr<TestChild> child_;
};

TEST(AcquireRuntimeLock, TwoProcessesStartedTogetherOnlyOneWins) {
  const TempRoot root;
  // Each child fills its own copy of these.
  std::optional<RuntimeLock> first_lock;
  std::optional<RuntimeLock> second_lock;
  Holder first;
  Holder second;
  ASSERT_TRUE(first.Start([&] { return Acquire(first_lock.emplace(root.paths())); }));
  ASSERT_TRUE(second.Start([&] { return Acquire(second_lock.emplace(root.paths())); }));
  // Both takes must be over before either child may finish; otherwise the winner could give the
  // lock up early and the other would succeed as well.
  first.WaitTried();
  second.WaitTried();
  const std::optional<uint32_t> a = first.Finish();
  const std::optional<uint32_t> b = second.Finish();
  ASSERT_TRUE(a && b);
  // Either child may win, so the pair is compared in sorted order: kErrorSuccess is 0, the smaller
  // code, and the loser must have kErrorBusy.
  EXPECT_EQ(std::min(*a, *b), kErrorSuccess);
  EXPECT_EQ(std::max(*a, *b), kErrorBusy);
}

TEST(AcquireRuntimeLock, TakesOverTheLockOfAHolderThatDied) {
  const TempRoot root;
  std::optional<RuntimeLock> in_child;
  Holder holder;
  ASSERT_TRUE(holder.Start([&] { return Acquire(in_child.emplace(root.paths())); }));
  holder.WaitTried();
  RuntimeLock lock(root.paths());
  EXPECT_EQ(Acquire(lock), kErrorBusy);
  EXPECT_TRUE(lock.HoldsHandle());
  EXPECT_FALSE(lock.IsOwned());
  holder.Kill();
  // The refused take kept its handle; without this release the next take would answer
  // kErrorInvalidHandle although the holder is dead.
  ReleaseRuntimeLock(lock);
  EXPECT_EQ(Acquire(lock), kErrorSuccess);
  EXPECT_TRUE(lock.IsOwned());
}

TEST(AcquireRuntimeLock, ALockThatHoldsAHandleIsNotTakenAgain) {
  const TempRoot root;
  RuntimeLock lock(root.paths());
  ASSERT_EQ(Acquire(lock), kErrorSuccess);
  EXPECT_EQ(Acquire(lock), kErrorInvalidHandle);
  // The refused second take must not cost the lock its ownership.
  EXPECT_TRUE(lock.IsOwned());
  // Another lock object of the same process is another runtime: it is refused like one.
  RuntimeLock other(root.paths());
  EXPECT_EQ(Acquire(other), kErrorBusy);
  // The first refusal was for the busy lock and left a handle behind; this one is for that handle,
  // before the lock itself is tried.
  EXPECT_EQ(Acquire(other), kErrorInvalidHandle);
  ReleaseRuntimeLock(lock);
  EXPECT_FALSE(lock.HoldsHandle());
  // The lock is free by now, but `other` must still drop its old handle before it can take it.
  ReleaseRuntimeLock(other);
  EXPECT_EQ(Acquire(other), kErrorSuccess);
}

TEST(ReleaseRuntimeLock, HappensWhenTheLockGoesOutOfScope) {
  const TempRoot root;
  {
    RuntimeLock lock(root.paths());
    ASSERT_EQ(Acquire(lock), kErrorSuccess);
  }
  // A new object on the same root can succeed only if the destructor above gave the lock up.
  RuntimeLock lock(root.paths());
  EXPECT_EQ(Acquire(lock), kErrorSuccess);
  // Releasing keeps the thread's last error.
  platform::SetLastError(kErrorBusy);
  ReleaseRuntimeLock(lock);
  // The second call finds no handle; it must do no harm and keep the last error as well.
  ReleaseRuntimeLock(lock);
  EXPECT_EQ(platform::GetLastError(), kErrorBusy);
}

// How the earlier generation's lock is found in the global namespace.
struct LegacyCase {
  const char* what;
  bool create;               // the lock file exists
  bool held;                 // and a live process holds it
  bool made_by_other_user;   // a squatter made it
  bool global_writable;      // the global namespace folder is open to all
  uint32_t expected;         // what AcquireRuntimeLock answers
};

// Each row is built in a fixed order: namespace, squatter's file, lock file, holder, and last the
// open folder mode. For "held, made by another user" the file belongs to uid 4242, so the trust
// check turns it down before the held state is asked about, and the take succeeds although a live
// process holds the lock.
TEST(AcquireRuntimeLock, StepsBackOnlyFromAGenuineEarlierRuntime) {
  const LegacyCase cases[] = {
      {"no earlier lock", false, false, false, false, kErrorSuccess},
      {"held by root", true, true, false, false, kErrorBusy},
      {"left behind, free", true, false, false, false, kErrorSuccess},
      {"held, made by another user", true, true, true, false, kErrorSuccess},
      {"held, in a namespace open to all", true, true, false, true, kErrorSuccess},
  };
  // The part after the backslash, which is also the lock's file name in the namespace folder.
  const std::string_view object = kGlobalRuntimeMutexName.substr(
      kGlobalRuntimeMutexName.find('\\') + 1);
  for (const auto& c : cases) {
    const TempRoot root;
    const fs::path global = root.paths().LockFolder() / platform::kGlobalLockNamespace;
    std::unique_ptr<platform::MachineLockNamespace> space;
    ASSERT_EQ(platform::MachineLockNamespace::Open(root.paths(), platform::kGlobalLockNamespace,
                                                   true, space),
              kErrorSuccess);
    if (c.made_by_other_user) {
      // The squatter must reach the folder: the private root is closed to others.
      fs::permissions(root.path(), fs::perms::others_exec, fs::perm_options::add);
      fs::permissions(global, fs::perms::all);
      // Runs under the other uid so that the file gets that owner; the folder is open to all just
      // for this step.
      auto child = TestChild::Start(
          [&] { return std::ofstream(global / object) ? kErrorSuccess : kErrorAccessDenied; },
          kOtherUid);
      ASSERT_TRUE(child);
      ASSERT_EQ(child->Join(), std::optional<uint32_t>(kErrorSuccess));
      // Closed again, so that the file's owner alone decides this row and not the folder's mode.
      fs::permissions(global, fs::perms::owner_all);
    }
    platform::MachineLock in_child;
    Holder holder;
    if (c.create) {
      platform::MachineLock made;
      // In the squatter's row this opens the file already there, which keeps its foreign owner.
      // `made` closes at the end of the block and leaves the file free.
      ASSERT_EQ(platform::MachineLock::Open(*space, object, true, made), kErrorSuccess);
    }
    if (c.held) {
      ASSERT_TRUE(holder.Start([&] {
        // Opened without creating, in the child itself; in_child lives outside the lambda, so the
        // lock stays held while the child waits.
        const uint32_t error = platform::MachineLock::Open(*space, object, false, in_child);
        return error != kErrorSuccess ? error : in_child.TryAcquire();
      }));
      holder.WaitTried();
    }
    // Opened up only once the lock is held, so the check meets a live holder and must ignore it
    // for the folder's mode alone.
    if (c.global_writable) fs::permissions(global, fs::perms::all);

    // Starts nonzero to show that the check resets it on success.
    uint32_t error = 1;
    EXPECT_EQ(CheckGlobalRuntimeMutex(root.paths(), kGlobalRuntimeMutexName, error),
              c.expected == kErrorSuccess)
        << c.what;
    EXPECT_EQ(error, c.expected) << c.what;
    RuntimeLock lock(root.paths());
    EXPECT_EQ(Acquire(lock), c.expected) << c.what;
    // The earlier generation's refusal comes before the lock is even opened.
    EXPECT_EQ(lock.HoldsHandle(), c.expected == kErrorSuccess) << c.what;
    if (c.held) {
      // If the holder's own take had failed, the row would have said nothing about a held lock.
      EXPECT_EQ(holder.Finish(), std::optional<uint32_t>(kErrorSuccess)) << c.what;
    }
  }
}

TEST(CheckGlobalRuntimeMutex, FailsForANameThatLeavesItsFolder) {
  const TempRoot root;
  // The first name has no backslash; in the others one side of it is not a valid lock name, such
  // as the empty part after "Global\\".
  const std::string_view names[] = {"NoNamespace", "Global\\..", "Global\\a/b", "..\\Lock",
                                    "Global\\"};
  for (const std::string_view name : names) {
    uint32_t error = 0;
    EXPECT_FALSE(CheckGlobalRuntimeMutex(root.paths(), name, error)) << name;
    EXPECT_EQ(error, kErrorInvalidName) << name;
  }
}

TEST(OpenRuntimeNamespace, RefusesANamespaceOthersCouldWriteTo) {
  const TempRoot root;
  std::unique_ptr<platform::MachineLockNamespace> space;
  // Made through the platform class, not OpenRuntimeNamespace, which would keep the namespace open
  // and so never notice the mode change below.
  ASSERT_EQ(platform::MachineLockNamespace::Open(root.paths(), kRuntimeNamespacePrefix, true,
                                                 space),
            kErrorSuccess);
  fs::permissions(root.paths().LockFolder() / kRuntimeNamespacePrefix, fs::perms::all);
  platform::SetLastError(kErrorSuccess);
  EXPECT_FALSE(OpenRuntimeNamespace(root.paths()));
  EXPECT_EQ(platform::GetLastError(), kErrorAccessDenied);
  RuntimeLock lock(root.paths());
  EXPECT_EQ(Acquire(lock), kErrorAccessDenied);
  // The namespace is refused before the mutex is opened, so there is no handle to release.
  EXPECT_FALSE(lock.HoldsHandle());
}

TEST(OpenRuntimeNamespace, CreatesItOnceAndKeepsIt) {
  const TempRoot root;
  EXPECT_TRUE(OpenRuntimeNamespace(root.paths()));
  const fs::path folder = root.paths().LockFolder() / kRuntimeNamespacePrefix;
  EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all);
  // Kept open: a later change of the folder's mode does not reopen or recheck it.
  fs::permissions(folder, fs::perms::all);
  EXPECT_TRUE(OpenRuntimeNamespace(root.paths()));
}

}  // namespace
}  // namespace kivovpn::runtime_lock
