/*
 * Takes the user's lock by polling: Acquire opens the session folder, then retries the named lock
 * until it succeeds, fails for another reason or runs out of time. The lock is kept in lock_.
 */
#include "windows/runner/client/diagnostics/store_mutex.h"

#include <algorithm>

#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/ipc/session_objects.h"
#include "windows/runner/platform/security/caller_token.h"

namespace kivovpn::client::diagnostics {
namespace {

constexpr uint64_t kPollMs = 10;

}  // namespace

std::string StoreMutexName(uint32_t uid) {
  return "KivoVPN-DiagnosticsStore-v1-" + platform::AccountTextOfUid(uid);
}

bool StoreMutex::Acquire() {
  platform::UniqueHandle folder;
  if (platform::OpenSessionFolder(paths_, folder) != platform::kErrorSuccess) return false;
  const std::string name = StoreMutexName(uid_);
  const uint64_t deadline = clock_.NowMs() + kStoreMutexWaitMs;
  for (;;) {
    const uint32_t error = platform::TakeSessionLock(folder, name, lock_);
    if (error == platform::kErrorSuccess) return true;
    // Only a lock held elsewhere is worth waiting for.
    if (error != platform::kErrorAlreadyExists) return false;
    // Checked after a try, so at least one is made; with 4 ms left it sleeps 4, not 10.
    const uint64_t left = platform::MsUntil(clock_, deadline);
    if (left == 0) return false;
    sleeper_.SleepMs(std::min(left, kPollMs));
  }
}

}  // namespace kivovpn::client::diagnostics
