/*
 * Turns the outcomes of flock and of mkdir with fchmod into Win32 codes, which are returned
 * without touching the last error.
 */
#include "windows/runner/platform/files/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "windows/runner/platform/core/errno_mapping.h"
#include "windows/runner/platform/core/unique_handle.h"
#include "windows/runner/platform/core/win32_error.h"

namespace kivovpn::platform {

uint32_t TryLockFileExclusive(int handle) {
  int result;
  do {
    // The lock belongs to the open, not to the process: a second open in the same process is
    // refused too.
    result = ::flock(handle, LOCK_EX | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  if (result == 0) return kErrorSuccess;
  return errno == EWOULDBLOCK ? kErrorSharingViolation : Win32FromErrno(errno);
}

uint32_t CreateFolder(const std::filesystem::path& path, uint32_t mode) {
  if (::mkdir(path.c_str(), 0700) != 0) {
    if (errno == EEXIST) return kErrorAlreadyExists;
    return errno == ENOENT ? kErrorPathNotFound : Win32FromErrno(errno);
  }
  // Made 0700 first so that nobody else can use it before it has its final mode.
  UniqueHandle folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) return Win32FromErrno(errno);
  // fchmod ignores the umask that mkdir applies: under umask 022, mkdir would cut 0775 to 0755,
  // while this sets 0775.
  if (::fchmod(folder.Get(), static_cast<mode_t>(mode)) != 0) return Win32FromErrno(errno);
  return kErrorSuccess;
}

}  // namespace kivovpn::platform
