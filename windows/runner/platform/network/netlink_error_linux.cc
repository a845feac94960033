/*
 * Folds libnl result numbers into the smaller set of Win32 codes, several of them sharing one
 * code.
 */
#include "windows/runner/platform/network/netlink_error_linux.h"

#include <netlink/errno.h>

#include <cstdlib>

#include "windows/runner/platform/core/win32_error.h"

namespace kivovpn::platform {

uint32_t Win32FromNetlink(int result) {
  // The sign is dropped, so a negative return value and the plain constant give the same answer:
  // -NLE_EXIST and NLE_EXIST both become kErrorObjectAlreadyExists.
  switch (std::abs(result)) {
    case NLE_SUCCESS:
      return kErrorSuccess;
    case NLE_EXIST:
      return kErrorObjectAlreadyExists;
    case NLE_OBJ_NOTFOUND:
    case NLE_NODEV:
    case NLE_NOADDR:
      return kErrorNotFound;
    case NLE_PERM:
    case NLE_NOACCESS:
      return kErrorAccessDenied;
    case NLE_NOMEM:
      return kErrorNotEnoughMemory;
    case NLE_INVAL:
    case NLE_RANGE:
    case NLE_AF_MISMATCH:
    case NLE_MISSING_ATTR:
      return kErrorInvalidParameter;
    case NLE_OPNOTSUPP:
    case NLE_AF_NOSUPPORT:
      return kErrorNotSupported;
    case NLE_BUSY:
      return kErrorBusy;
    // Numbers without a case of their own end here, so callers can still tell them from success.
    default:
      return kErrorGenFailure;
  }
}

}  // namespace kivovpn::platform
