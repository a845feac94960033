/*
 * Asks IsFixedAclVolume about mounts of the running system, so the temporary root must itself lie
 * on an accepted file system.
 */
#include "windows/runner/platform/files/volume.h"

#include <gtest/gtest.h>

#include "windows/runner/platform/core/last_error.h"
#include "windows/runner/platform/core/testing/temp_root.h"
#include "windows/runner/platform/core/win32_error.h"

namespace kivovpn::platform {
namespace {

TEST(IsFixedAclVolume, AcceptsLocalFileSystemsOnly) {
  const TempRoot root;
  EXPECT_TRUE(IsFixedAclVolume(root.path()));
  EXPECT_TRUE(IsFixedAclVolume("/dev/shm"));     // tmpfs
  EXPECT_FALSE(IsFixedAclVolume("/proc/self"));  // keeps no owners of its own
  EXPECT_FALSE(IsFixedAclVolume("/sys"));
  EXPECT_FALSE(IsFixedAclVolume(root.path() / "missing"));
  // Belongs to the missing path just above: a refused file system type sets no error code.
  EXPECT_EQ(GetLastError(), kErrorFileNotFound);
}

}  // namespace
}  // namespace kivovpn::platform
