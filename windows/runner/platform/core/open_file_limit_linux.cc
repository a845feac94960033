/*
 * Lifts the soft descriptor limit to the hard one, which needs no privilege because the hard limit
 * itself stays as it was; when both are already equal, nothing is written.
 */
#include "windows/runner/platform/core/open_file_limit.h"

#include <sys/resource.h>

#include <cerrno>

#include "windows/runner/platform/core/errno_mapping.h"
#include "windows/runner/platform/core/win32_error.h"

namespace kivovpn::platform {

uint32_t RaiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return Win32FromErrno(errno);
  if (limit.rlim_cur == limit.rlim_max) return kErrorSuccess;
  limit.rlim_cur = limit.rlim_max;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0 ? kErrorSuccess : Win32FromErrno(errno);
}

}  // namespace kivovpn::platform
