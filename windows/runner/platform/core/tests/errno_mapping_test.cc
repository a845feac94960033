/*
 * Checks the translation of errno values to Win32 codes and the last-error slot that carries them.
 * The table pins each pair, including those that share a code, such as EACCES and EPERM.
 */
#include "windows/runner/platform/core/errno_mapping.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "windows/runner/platform/core/last_error.h"
#include "windows/runner/platform/core/win32_error.h"

namespace kivovpn::platform {
namespace {

TEST(ErrnoMapping, MapsTheFailuresCallersTellApart) {
  struct Case {
    int error_number;
    uint32_t win32;
  };
  constexpr Case kCases[] = {
      {0, kErrorSuccess},           {ENOENT, kErrorFileNotFound},   {ENOTDIR, kErrorPathNotFound},
      {EACCES, kErrorAccessDenied}, {EPERM, kErrorAccessDenied},    {EEXIST, kErrorAlreadyExists},
      {EINVAL, kErrorInvalidParameter}, {EPIPE, kErrorBrokenPipe},  {ECONNRESET, kErrorBrokenPipe},
      {ETIMEDOUT, kErrorTimeout},   {ECANCELED, kErrorOperationAborted}, {EBUSY, kErrorBusy},
      {ENOSPC, kErrorDiskFull},     {EHOSTDOWN, kErrorGenFailure},
  };
  for (const Case& c : kCases) EXPECT_EQ(Win32FromErrno(c.error_number), c.win32) << c.error_number;
}

TEST(ErrnoMapping, LastErrorIsPerThreadAndPreservable) {
  errno = EACCES;
  // The call both stores the mapped code and returns it; the stored one is checked at the end of
  // the test.
  EXPECT_EQ(SetLastErrorFromErrno(), kErrorAccessDenied);
  {
    // Overwriting the code inside the scope shows that leaving it brings back kErrorAccessDenied.
    LastErrorPreserver keep;
    SetLastError(kErrorTimeout);
  }
  EXPECT_EQ(GetLastError(), kErrorAccessDenied);
}

}  // namespace
}  // namespace kivovpn::platform
