/*
 * Checks the two halves of the portable update lock: how a target folder's path becomes a lock
 * name, and that the lock taken under that name in a directory excludes a second holder. The hash
 * feeds the name and the name feeds the lock, so paths that hash alike contend for the same lock.
 */
#include "windows/runner/update/applier/portable_update_lock.h"

#include <gtest/gtest.h>

#include "windows/runner/platform/core/testing/temp_root.h"
#include "windows/runner/platform/core/win32_error.h"

namespace kivovpn::update {
namespace {

TEST(PortableUpdateLock, TheNameHashesUtf16UnitsWithOnlyAToZLowered) {
  // FNV-1a over the units 0x2F 0x61, and over the surrogate pair of U+1F600.
  EXPECT_EQ(PortableTargetHash("/A"), 564752086074186029u);
  EXPECT_EQ(PortableTargetHash("\xF0\x9F\x98\x80"), 16565464328977483992u);
  EXPECT_EQ(PortableTargetHash("/home/U/KivoVPN"), PortableTargetHash("/home/u/kivovpn"));
  // Only ASCII letters fold, so É and é stay two different targets.
  EXPECT_NE(PortableTargetHash("/home/\xC3\x89"), PortableTargetHash("/home/\xC3\xA9"));
  // 0xFF can't occur in UTF-8, so there is no hash instead of one for a damaged path.
  EXPECT_FALSE(PortableTargetHash("/home/\xFF"));
  EXPECT_EQ(PortableUpdateLockName(564752086074186029u),
            "KivoVPN-PortableUpdate-564752086074186029");
}

TEST(PortableUpdateLock, ASecondHolderIsBusyUntilTheFirstLets) {
  platform::TempRoot root;
  const std::string name = PortableUpdateLockName(*PortableTargetHash("/home/u/KivoVPN"));
  platform::UniqueHandle first;
  platform::UniqueHandle second;
  ASSERT_EQ(TakePortableUpdateLock(root.path(), name, first), platform::kErrorSuccess);
  EXPECT_EQ(TakePortableUpdateLock(root.path(), name, second), platform::kErrorBusy);
  // Dropping the handle is all it takes to release the lock.
  first.Reset();
  EXPECT_EQ(TakePortableUpdateLock(root.path(), name, second), platform::kErrorSuccess);
  // A directory that isn't there is reported as busy too, so callers can't tell the two apart by
  // the code.
  EXPECT_EQ(TakePortableUpdateLock(root.path() / "missing", name, first), platform::kErrorBusy);
}

}  // namespace
}  // namespace kivovpn::update
