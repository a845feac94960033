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
  fs::create_directory(root.path() / "old");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const int64_t before = NowNs();
  fs::create_directory_symlink(root.path() / "old", root.path() / "folder/link");
  fs::create_directory(root.path() / "folder/sub");
  const HeldFile folder = HeldFile::Open(root.path() / "folder", HeldKind::kDirectory);
  ASSERT_TRUE(folder.IsOpen());

  int64_t link = 0;
  int64_t sub = 0;
  ASSERT_EQ(ReadEntryCreationTime(folder, "link", link), kErrorSuccess);
  ASSERT_EQ(ReadEntryCreationTime(folder, "sub", sub), kErrorSuccess);
  EXPECT_GE(link, before) << "the link's own time, not the older target's";
  EXPECT_GE(sub, before);
  EXPECT_LE(sub, NowNs());
  int64_t unused = 0;
  EXPECT_EQ(ReadEntryCreationTime(folder, "missing", unused), kErrorFileNotFound);
  EXPECT_EQ(ReadEntryCreationTime(folder, "../old", unused), kErrorInvalidName);
}

}  // namespace
}  // namespace kivovpn::platform
