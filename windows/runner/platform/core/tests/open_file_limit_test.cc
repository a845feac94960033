/*
 * Lowers the soft limit on open files, then checks that RaiseOpenFileLimit lifts it to the hard
 * limit and leaves the hard limit alone.
 */
#include "windows/runner/platform/core/open_file_limit.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>

#include "windows/runner/platform/core/win32_error.h"

namespace kivovpn::platform {
namespace {

TEST(OpenFileLimit, RaisesTheSoftLimitToTheHardOne) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  const rlim_t hard = limit.rlim_max;
  // The minimum matters when the hard limit is below 64: setrlimit refuses a soft limit above it.
  limit.rlim_cur = std::min<rlim_t>(hard, 64);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  for (int call = 0; call < 2; ++call) {  // a second call finds nothing to do
    ASSERT_EQ(RaiseOpenFileLimit(), kErrorSuccess);
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    EXPECT_EQ(limit.rlim_cur, hard);
    EXPECT_EQ(limit.rlim_max, hard);
  }
}

}  // namespace
}  // namespace kivovpn::platform
