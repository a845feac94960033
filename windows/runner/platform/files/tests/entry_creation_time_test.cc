/*
 * Checks that ReadEntryCreationTime gives the time of the named entry itself, even when that entry
 * is a symbolic link to something older. The test creates a folder, waits, links to it, and
 * compares both times with a bound between the two creations. It also fixes the codes for a
 * missing name and for a name that is a path.
 */
#include "windows/runner/platform/files/entry_creation_time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "windows/runner/platform/core/testing/temp_root.h"
#include "windows/runner/platform/core/win32_error.h"

namespace kivovpn::platform {
namespace {

namespace fs = std::filesystem;

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(ReadEntryCreationTime, TheEntryItselfNotWhatItLinksTo) {
  const TempRoot root;
  fs::create_directory(root.path() / "folder");
  fs::create_directory(root.path() / "folder/old");
  // File times come from a coarse clock: the steps are far apart, the bounds loose.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The bound lies 100 ms back, at least 200 ms after `old` was made, so a link stamped slightly
  // early still falls on the right side.
  const int64_t before = NowNs() - 100'000'000;
  fs::create_directory_symlink(root.path() / "folder/old", root.path() / "folder/link");
  const HeldFile folder = HeldFile::Open(root.path() / "folder", HeldKind::kDirectory);
  ASSERT_TRUE(folder.IsOpen());

  int64_t old = 0;
  int64_t link = 0;
  ASSERT_EQ(ReadEntryCreationTime(folder, "old", old), kErrorSuccess);
  ASSERT_EQ(ReadEntryCreationTime(folder, "link", link), kErrorSuccess);
  EXPECT_LT(old, before);
  EXPECT_GE(link, before) << "the link's own time, not the older target's";
  EXPECT_LE(link, NowNs());
  int64_t unused = 0;
  EXPECT_EQ(ReadEntryCreationTime(folder, "missing", unused), kErrorFileNotFound);
  EXPECT_EQ(ReadEntryCreationTime(folder, "../old", unused), kErrorInvalidName);
}

}  // namespace
}  // namespace kivovpn::platform
