#include "windows/runner/common/runtime_lock/runtime_lock.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "windows/runner/platform/core/last_error.h"
#include "windows/runner/platform/core/win32_error.h"

namespace kivovpn::runtime_lock {
namespace {

using platform::kErrorSuccess;
using platform::MachineLock;
using platform::MachineLockNamespace;

// A namespace removed between our create and our open is opened again, at most this often.
constexpr int kNamespaceAttempts = 3;

// The namespace is opened once per process and kept for its life, like a namespace handle; it is
// kept per machine root so that every root a process works on gets its own.
class RuntimeNamespaces {
 public:
  static RuntimeNamespaces& Instance() {
    static RuntimeNamespaces* const instance = new RuntimeNamespaces();  // never destroyed
    return *instance;
  }

  std::shared_ptr<const MachineLockNamespace> Open(const platform::SystemPaths& paths,
                                                   uint32_t& error) {
    const std::lock_guard<std::mutex> guard(mutex_);
    const std::string key = paths.Root().lexically_normal().string();
    if (const auto found = opened_.find(key); found != opened_.end()) {
      error = kErrorSuccess;
      return found->second;
    }
    std::unique_ptr<MachineLockNamespace> space;
    for (int attempt = 0; attempt < kNamespaceAttempts; ++attempt) {
      error = MachineLockNamespace::Open(paths, kRuntimeNamespacePrefix, /*create=*/true, space);
      if (error != platform::kErrorFileNotFound && error != platform::kErrorPathNotFound) break;
    }
    if (error != kErrorSuccess) return nullptr;
    std::shared_ptr<const MachineLockNamespace> shared = std::move(space);
    opened_.emplace(key, shared);
    return shared;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<const MachineLockNamespace>> opened_;
};

bool Fail(uint32_t error) {
  platform::SetLastError(error);
  return false;
}

}  // namespace

RuntimeLock::~RuntimeLock() { ReleaseRuntimeLock(*this); }

bool AcquireRuntimeLock(RuntimeLock& lock) {
  uint32_t error = kErrorSuccess;
  if (!CheckGlobalRuntimeMutex(lock.paths_, kGlobalRuntimeMutexName, error)) return Fail(error);
  const std::shared_ptr<const MachineLockNamespace> space =
      RuntimeNamespaces::Instance().Open(lock.paths_, error);
  if (!space) return Fail(error);
  if (lock.mutex_.IsValid()) return Fail(platform::kErrorInvalidHandle);
  error = MachineLock::Open(*space, kRuntimeMutexName, /*create=*/true, lock.mutex_);
  if (error != kErrorSuccess) return Fail(error);
  // The handle stays even when the lock is busy; only ReleaseRuntimeLock gives it up.
  error = lock.mutex_.TryAcquire();
  return error == kErrorSuccess ? true : Fail(error);
}

void ReleaseRuntimeLock(RuntimeLock& lock) {
  platform::LastErrorPreserver keep;
  lock.mutex_.Close();
}

bool CheckGlobalRuntimeMutex(const platform::SystemPaths& paths, std::string_view name,
                             uint32_t& error) {
  error = kErrorSuccess;
  const size_t separator = name.find('\\');
  if (separator == std::string_view::npos ||
      !platform::IsValidMachineLockName(name.substr(0, separator)) ||
      !platform::IsValidMachineLockName(name.substr(separator + 1))) {
    error = platform::kErrorInvalidName;
    return false;
  }
  // Missing, out of reach, or not a lock file: nothing of the earlier generation runs there.
  const auto no_conflict = [](uint32_t code) {
    return code == platform::kErrorFileNotFound || code == platform::kErrorPathNotFound ||
           code == platform::kErrorAccessDenied;
  };
  std::unique_ptr<MachineLockNamespace> space;
  uint32_t result = MachineLockNamespace::Open(paths, name.substr(0, separator), false, space);
  if (result == kErrorSuccess) {
    MachineLock mutex;
    result = MachineLock::Open(*space, name.substr(separator + 1), false, mutex);
    // One that someone other than root could have made (a squatter's) blocks nothing.
    if (result == kErrorSuccess) result = mutex.CheckTrusted();
    bool held = false;
    if (result == kErrorSuccess) result = mutex.IsHeldElsewhere(held);
    if (result == kErrorSuccess && held) result = platform::kErrorBusy;
  }
  if (result == kErrorSuccess || no_conflict(result)) return true;
  error = result;
  return false;
}

bool OpenRuntimeNamespace(const platform::SystemPaths& paths) {
  uint32_t error = kErrorSuccess;
  return RuntimeNamespaces::Instance().Open(paths, error) ? true : Fail(error);
}

}  // namespace kivovpn::runtime_lock
