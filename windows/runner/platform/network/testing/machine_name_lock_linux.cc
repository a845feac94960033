#include "windows/runner/platform/network/testing/machine_name_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

namespace kivovpn::platform {

std::unique_ptr<MachineNameLock> MachineNameLock::Acquire(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos) return nullptr;
  const std::string path = "/run/lock/kivovpn-test-" + name + ".lock";
  UniqueHandle file(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!file.IsValid()) return nullptr;
  int result = 0;
  do {
    result = ::flock(file.Get(), LOCK_EX);
  } while (result != 0 && errno == EINTR);
  if (result != 0) return nullptr;
  return std::unique_ptr<MachineNameLock>(new MachineNameLock(std::move(file)));
}

}  // namespace kivovpn::platform
