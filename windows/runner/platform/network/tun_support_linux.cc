#include "windows/runner/platform/network/tun_support.h"

#include <fcntl.h>

#include <cerrno>

#include "windows/runner/platform/core/errno_mapping.h"
#include "windows/runner/platform/core/unique_handle.h"
#include "windows/runner/platform/core/win32_error.h"

namespace kivovpn::platform {

uint32_t CheckTunSupport() {
  // Opening the control device attaches no interface; that takes a TUNSETIFF on it.
  const UniqueHandle control(::open("/dev/net/tun", O_RDWR | O_CLOEXEC));
  if (!control) return Win32FromErrno(errno);
  return kErrorSuccess;
}

}  // namespace kivovpn::platform
