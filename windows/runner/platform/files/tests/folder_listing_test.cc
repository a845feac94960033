/*
 * Lists a held folder that contains a file, a folder and a link to that folder, then checks each
 * entry's kind and creation time. Further listings of the same handle cover the entry limit and
 * repeated use.
 */
#include "windows/runner/platform/files/folder_listing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>

#include "windows/runner/platform/core/testing/temp_root.h"
#include "windows/runner/platform/core/win32_error.h"

namespace kivovpn::platform {
namespace {

namespace fs = std::filesystem;

TEST(ListFolderEntries, KindsAndCreationTimesWithoutFollowingLinks) {
  const TempRoot root;
  // Two seconds of slack, since file timestamps may come from a coarser clock that lags slightly
  // behind system_clock.
  const auto before = std::chrono::system_clock::now() - std::chrono::seconds(2);
  fs::create_directory(root.path() / "folder");
  fs::create_directory(root.path() / "folder/sub");
  std::ofstream(root.path() / "folder/file") << "x";
  fs::create_directory_symlink(root.path() / "folder/sub", root.path() / "folder/link");
  const HeldFile folder = HeldFile::Open(root.path() / "folder", HeldKind::kDirectory);
  ASSERT_TRUE(folder.IsOpen());

  std::vector<FolderEntry> entries;
  ASSERT_EQ(ListFolderEntries(folder, 256, entries), kErrorSuccess);
  // Directory order is not fixed, so sorting makes the indexes below stable: file, link, sub.
  std::ranges::sort(entries, {}, &FolderEntry::name);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].name, "file");
  EXPECT_FALSE(entries[0].is_directory || entries[0].is_link);
  EXPECT_EQ(entries[1].name, "link");
  EXPECT_TRUE(entries[1].is_link);
  // The link leads to a folder, yet is described as itself.
  EXPECT_FALSE(entries[1].is_directory);
  EXPECT_EQ(entries[2].name, "sub");
  EXPECT_TRUE(entries[2].is_directory);
  const int64_t before_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(before.time_since_epoch()).count();
  for (const FolderEntry& entry : entries) EXPECT_GT(entry.created_ns, before_ns) << entry.name;

  // The bound counts entries, and the held descriptor can be listed again.
  std::vector<FolderEntry> first_two;
  // A limit below the three entries present is no error here: the call succeeds with two.
  ASSERT_EQ(ListFolderEntries(folder, 2, first_two), kErrorSuccess);
  EXPECT_EQ(first_two.size(), 2u);
  std::vector<FolderEntry> again;
  ASSERT_EQ(ListFolderEntries(folder, 256, again), kErrorSuccess);
  EXPECT_EQ(again.size(), 3u);
}

}  // namespace
}  // namespace kivovpn::platform
