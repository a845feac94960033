/*
 * Maps a name to a lock file under /run/lock and takes an exclusive flock on it; the waiting and
 * the non-waiting entry point differ only in the flag they pass to one helper.
 */
#include "windows/runner/platform/network/testing/machine_name_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

namespace kivovpn::platform {

namespace {

// `operation` is LOCK_EX, with LOCK_NB not to wait.
UniqueHandle LockName(const std::string& name, int operation) {
  // A slash would turn the name into a path outside the one folder, so it is refused like an empty
  // name.
  if (name.empty() || name.find('/') != std::string::npos) return {};
  const std::string path = "/run/lock/kivovpn-test-" + name + ".lock";
  UniqueHandle file(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!file.IsValid()) return {};
  int result = 0;
  do {
    // A signal can end a waiting flock with EINTR, so it is repeated.
    result = ::flock(file.Get(), operation);
  } while (result != 0 && errno == EINTR);
  if (result != 0) return {};
  return file;
}

}  // namespace

std::unique_ptr<MachineNameLock> MachineNameLock::Acquire(const std::string& name) {
  UniqueHandle file = LockName(name, LOCK_EX);
  if (!file.IsValid()) return nullptr;
  return std::unique_ptr<MachineNameLock>(new MachineNameLock(std::move(file)));
}

std::unique_ptr<MachineNameLock> MachineNameLock::TryAcquire(const std::string& name) {
  UniqueHandle file = LockName(name, LOCK_EX | LOCK_NB);
  if (!file.IsValid()) return nullptr;
  return std::unique_ptr<MachineNameLock>(new MachineNameLock(std::move(file)));
}

}  // namespace kivovpn::platform
