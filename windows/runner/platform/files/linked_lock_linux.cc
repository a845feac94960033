#include "windows/runner/platform/files/linked_lock_linux.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>

#include "windows/runner/platform/core/errno_mapping.h"
#include "windows/runner/platform/core/win32_error.h"

namespace kivovpn::platform {
namespace {

// A removal between the open and the lock is rare; this many in a row means another is at work.
constexpr int kOpenAttempts = 4;

}  // namespace

UniqueHandle TakeLinkedLock(int folder, const char* name, uint32_t& error) {
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    UniqueHandle lock(::openat(folder, name, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!lock) {
      error = Win32FromErrno(errno);
      return UniqueHandle();
    }
    int taken;
    do {
      taken = ::flock(lock.Get(), LOCK_EX | LOCK_NB);
    } while (taken != 0 && errno == EINTR);
    if (taken != 0) {
      error = errno == EWOULDBLOCK ? kErrorLockViolation : Win32FromErrno(errno);
      return UniqueHandle();
    }
    struct stat status {};
    if (::fstat(lock.Get(), &status) == 0 && status.st_nlink > 0) {
      error = kErrorSuccess;
      return lock;
    }
  }
  error = kErrorLockViolation;
  return UniqueHandle();
}

}  // namespace kivovpn::platform
