/*
 * Puts a staged folder at the target name and the old folder at the backup name, with renames
 * relative to one open parent descriptor. ReplaceWithRollback checks the names, then exchanges the
 * folders and moves the old one on, or makes two plain moves where the exchange is refused with
 * EINVAL. Its steps go through WithRetry, and when the second step fails it tries to undo the
 * first before recording the failure. RestoreOldVersion needs a finished swap, with the old
 * version at the backup name, and tries each of its steps once.
 */
#include "windows/runner/update/applier/portable_swap.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "windows/runner/common/update/portable_target.h"
#include "windows/runner/common/update/portable_update_failures.h"
#include "windows/runner/platform/core/errno_mapping.h"
#include "windows/runner/platform/core/win32_error.h"

namespace kivovpn::update {
namespace {

// Both names are resolved against the same descriptor, so the folders stay siblings even if the
// parent's own path changes meanwhile. The result is the errno itself, which callers need to tell
// EINVAL from other failures.
int Renameat2(int folder, const std::string& from, const std::string& to, unsigned flags) {
  if (::syscall(SYS_renameat2, folder, from.c_str(), folder, to.c_str(), flags) == 0) return 0;
  return errno;
}

bool IsRetried(uint32_t error) {
  return error == platform::kErrorAccessDenied || error == platform::kErrorSharingViolation ||
         error == platform::kErrorLockViolation;
}

// A step retried as MoveWithRetry retries, the parent flushed after it succeeded.
template <typename Step>
uint32_t WithRetry(const PortableSwap& swap, Step step) {
  // One deadline covers the whole series. It is tested after a try, so the step runs at least
  // once; with 100 ms pauses in 5000 ms that leaves room for about 50 repeats.
  const uint64_t deadline = swap.clock->NowMs() + kMoveRetryLimitMs;
  for (;;) {
    const int result = step();
    if (result == 0) {
      swap.steps->Sync(swap.parent->Handle());
      return platform::kErrorSuccess;
    }
    const uint32_t error = platform::Win32FromErrno(result);
    if (!IsRetried(error) || swap.clock->NowMs() >= deadline) return error;
    swap.sleeper->SleepMs(kMoveRetryIntervalMs);
  }
}

uint32_t ExchangeWithRetry(const PortableSwap& swap, const std::string& a, const std::string& b,
                           bool& unsupported) {
  unsupported = false;
  // Keeps the raw errno of the latest try, because WithRetry returns only the mapped Win32 code.
  int last = 0;
  const uint32_t error = WithRetry(swap, [&] {
    last = swap.steps->Exchange(swap.parent->Handle(), a, b);
    return last;
  });
  // File systems without an exchange refuse the flag itself.
  unsupported = error != platform::kErrorSuccess && last == EINVAL;
  return error;
}

bool PathsArePlausible(const PortableSwap& swap) {
  if (swap.parent == nullptr || !swap.parent->IsOpen()) return false;
  for (const std::string* name : {&swap.target, &swap.staging, &swap.backup}) {
    if (!platform::IsFolderEntryName(*name)) return false;
  }
  // The three names must differ: with staging equal to backup, for instance, the old version would
  // have no name of its own to move to.
  if (swap.target == swap.staging || swap.target == swap.backup || swap.staging == swap.backup) {
    return false;
  }
  const std::optional<std::string> parent = swap.parent->FinalPath();
  if (!parent) return false;
  const std::filesystem::path folder(*parent);
  if (!CheckPortableTarget(folder / swap.target) || !CheckPortableTarget(folder / swap.staging)) {
    return false;
  }
  // The backup name has to be free. Without following links, even a dangling link counts as taken,
  // and an error other than ENOENT refuses the swap as well.
  struct stat status {};
  return ::fstatat(swap.parent->Handle(), swap.backup.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 &&
         errno == ENOENT;
}

}  // namespace

int SwapSteps::Exchange(int folder, const std::string& a, const std::string& b) {
  return Renameat2(folder, a, b, RENAME_EXCHANGE);
}

int SwapSteps::RenameNoReplace(int folder, const std::string& from, const std::string& to) {
  return Renameat2(folder, from, to, RENAME_NOREPLACE);
}

int SwapSteps::Sync(int folder) { return ::fsync(folder) == 0 ? 0 : errno; }

SwapSteps& SystemSwapSteps() {
  static SwapSteps steps;
  return steps;
}

uint32_t MoveWithRetry(const PortableSwap& swap, const std::string& from, const std::string& to) {
  return WithRetry(swap,
                   [&] { return swap.steps->RenameNoReplace(swap.parent->Handle(), from, to); });
}

bool ReplaceWithRollback(const PortableSwap& swap, UpdateFailure& failure,
                         bool& staging_holds_new) {
  failure.Reset();
  // Set before the checks, so the early returns, where nothing has moved, report the new version
  // as still staged.
  staging_holds_new = true;
  if (!PathsArePlausible(swap)) {
    failure.Set(kCodePortableTargetInvalid, kStagePortableTarget, platform::kErrorAccessDenied);
    return false;
  }
  bool unsupported = false;
  uint32_t error = ExchangeWithRetry(swap, swap.target, swap.staging, unsupported);
  if (unsupported) {
    // Two moves: between them nothing is at the target name.
    error = MoveWithRetry(swap, swap.target, swap.backup);
    if (error != platform::kErrorSuccess) {
      failure.Set(kCodePortableReplaceFailed, kStagePortableReplace, error);
      return false;
    }
    // The target name is empty since the move before, so the no-replace rename can succeed.
    error = MoveWithRetry(swap, swap.staging, swap.target);
    if (error == platform::kErrorSuccess) {
      staging_holds_new = false;
      return true;
    }
    // The old version is still whole under the backup name; moving it back fills the empty target.
    // If that fails too, its code is recorded instead of the first one: a move failing with 5 and
    // a rollback failing with 32 give 32 at the rollback stage.
    const uint32_t rollback = MoveWithRetry(swap, swap.backup, swap.target);
    if (rollback != platform::kErrorSuccess) {
      failure.Set(kCodePortableReplaceFailed, kStagePortableRollback, rollback);
    } else {
      failure.Set(kCodePortableReplaceFailed, kStagePortableReplace, error);
    }
    return false;
  }
  if (error != platform::kErrorSuccess) {
    failure.Set(kCodePortableReplaceFailed, kStagePortableReplace, error);
    return false;
  }
  // The new version is in place; the old one sits under the staging name until it is renamed.
  staging_holds_new = false;
  error = MoveWithRetry(swap, swap.staging, swap.backup);
  if (error == platform::kErrorSuccess) return true;
  // A second exchange undoes the first: the old version returns to the target and the new one to
  // staging. If it fails, the flag stays false, because the staging name then holds the old
  // version, which the caller must not remove.
  const uint32_t rollback = ExchangeWithRetry(swap, swap.target, swap.staging, unsupported);
  if (rollback != platform::kErrorSuccess) {
    failure.Set(kCodePortableReplaceFailed, kStagePortableRollback, rollback);
    return false;
  }
  staging_holds_new = true;
  failure.Set(kCodePortableReplaceFailed, kStagePortableReplace, error);
  return false;
}

bool RestoreOldVersion(const PortableSwap& swap, bool& staging_holds_new) {
  staging_holds_new = false;
  const int folder = swap.parent->Handle();
  // One try each, as after a failed start nothing is expected to hold the folders.
  int result = swap.steps->Exchange(folder, swap.target, swap.backup);
  if (result == 0) {
    swap.steps->Sync(folder);
    // The old version is already at the target, so a failure here does not change the answer. The
    // new version then stays at the backup name and the flag remains false.
    if (swap.steps->RenameNoReplace(folder, swap.backup, swap.staging) == 0) {
      swap.steps->Sync(folder);
      staging_holds_new = true;
    }
    return true;
  }
  if (result != EINVAL) return false;
  // The target has to be emptied first, since the next rename replaces nothing. Should that one
  // fail, the old version is still under the backup name and the flag already says that staging
  // holds the new one.
  if (swap.steps->RenameNoReplace(folder, swap.target, swap.staging) != 0) return false;
  swap.steps->Sync(folder);
  staging_holds_new = true;
  result = swap.steps->RenameNoReplace(folder, swap.backup, swap.target);
  if (result != 0) return false;
  swap.steps->Sync(folder);
  return true;
}

}  // namespace kivovpn::update
