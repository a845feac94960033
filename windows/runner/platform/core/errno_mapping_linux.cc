/*
 * Turns Linux errno values into Win32 codes through one switch, so that callers can compare a
 * single family of codes whichever system call failed. Several errno values share a code, so the
 * original number cannot be recovered from the result. SetLastErrorFromErrno sends the current
 * errno through the same switch and has to run before another call can change errno.
 */
#include "windows/runner/platform/core/errno_mapping.h"

#include <cerrno>

#include "windows/runner/platform/core/last_error.h"
#include "windows/runner/platform/core/win32_error.h"

namespace kivovpn::platform {

uint32_t Win32FromErrno(int error_number) {
  switch (error_number) {
    case 0: return kErrorSuccess;
    case ENOENT: return kErrorFileNotFound;
    case ENOTDIR: return kErrorPathNotFound;
    case EACCES:
    case EPERM:
    case EISDIR: return kErrorAccessDenied;
    case EBADF: return kErrorInvalidHandle;
    case ENOMEM: return kErrorNotEnoughMemory;
    case EXDEV: return kErrorNotSameDevice;
    case EROFS: return kErrorWriteProtect;
    case EIO: return kErrorGenFailure;
    case ETXTBSY: return kErrorSharingViolation;
    // On Linux EAGAIN has the same value, so it lands here too; a case of its own would not
    // compile.
    case EWOULDBLOCK: return kErrorLockViolation;
    case EOPNOTSUPP:
    case ENOSYS: return kErrorNotSupported;
    case EEXIST: return kErrorAlreadyExists;
    case EINVAL:
    case ERANGE: return kErrorInvalidParameter;
    case EPIPE:
    case ECONNRESET:
    case ENOTCONN: return kErrorBrokenPipe;
    case ENOSPC:
    case EDQUOT: return kErrorDiskFull;
    case ENAMETOOLONG: return kErrorFilenameExceedsRange;
    case ENOTEMPTY: return kErrorDirNotEmpty;
    case EBUSY: return kErrorBusy;
    case ETIMEDOUT: return kErrorTimeout;
    case ECANCELED: return kErrorOperationAborted;
    case ECONNREFUSED: return kErrorConnectionRefused;
    case ELOOP: return kErrorCantResolveFilename;
    case ESRCH: return kErrorInvalidParameter;
    // An unlisted number still reads as a failure, with the same code as EIO.
    default: return kErrorGenFailure;
  }
}

uint32_t SetLastErrorFromErrno() {
  const uint32_t code = Win32FromErrno(errno);
  SetLastError(code);
  return code;
}

}  // namespace kivovpn::platform
