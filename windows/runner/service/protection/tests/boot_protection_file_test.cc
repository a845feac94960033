/*
 * Checks the file that keeps the boot-time filters on a real file system, under a temporary root.
 * The first test follows one file through its life: absent, written, replaced, read back and
 * removed. The second changes the permissions of a folder above it and expects reads and writes to
 * be refused until the sticky bit is set.
 */
#include "windows/runner/service/protection/boot_protection_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "windows/runner/platform/core/testing/temp_root.h"
#include "windows/runner/platform/core/win32_error.h"

namespace kivovpn::protection {
namespace {

namespace fs = std::filesystem;

// The iterator throws for a missing folder, so a call also proves that the folder exists. Its
// order is unspecified, which does not matter for the one name or none expected here.
std::vector<std::string> Entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

TEST(BootProtectionFile, IsReplacedWholeRootOnlyAndGoesWithoutATrace) {
  platform::TempRoot root;
  const fs::path state = root.paths().MachineState();
  const BootProtectionFile file(state);
  std::vector<uint8_t> read;
  EXPECT_EQ(file.Read(64, read), platform::kErrorFileNotFound) << "no folder yet";
  EXPECT_EQ(file.Remove(), platform::kErrorSuccess) << "nothing to remove";

  const std::vector<uint8_t> first = {1, 2, 3};
  const std::vector<uint8_t> second = {4, 5, 6, 7, 8};
  ASSERT_EQ(file.Write(first), platform::kErrorSuccess);
  ASSERT_EQ(file.Write(second), platform::kErrorSuccess);
  EXPECT_EQ(file.Read(64, read), platform::kErrorSuccess);
  EXPECT_EQ(read, second);
  EXPECT_EQ(fs::status(file.path()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  // The folder is made as the machine's are: the machine's registry below it is read by users.
  EXPECT_EQ(fs::status(state).permissions(), fs::perms(0755));
  EXPECT_EQ(fs::status(state.parent_path()).permissions(), fs::perms(0755));
  // Only the file itself: nothing of a write is left beside it.
  EXPECT_EQ(Entries(state), std::vector<std::string>{std::string(kBootProtectionFileName)});
  // The file holds five bytes and the limit is four. The vector still has the five from the
  // earlier read, so the check after this shows that a refused read empties it.
  EXPECT_EQ(file.Read(4, read), platform::kErrorInvalidData) << "larger than asked for";
  EXPECT_TRUE(read.empty());

  EXPECT_EQ(file.Remove(), platform::kErrorSuccess);
  EXPECT_EQ(file.Read(64, read), platform::kErrorFileNotFound);
  EXPECT_TRUE(Entries(state).empty());
}

TEST(BootProtectionFile, IsNeitherWrittenNorReadInAFolderOthersMayChange) {
  platform::TempRoot root;
  const fs::path state = root.paths().MachineState();
  const BootProtectionFile file(state);
  ASSERT_EQ(file.Write(std::vector<uint8_t>{1}), platform::kErrorSuccess);
  // This opens the parent, not the folder that holds the file: whoever may write there could swap
  // the whole folder.
  fs::permissions(state.parent_path(), fs::perms::all);
  std::vector<uint8_t> read;
  EXPECT_EQ(file.Read(64, read), platform::kErrorAccessDenied);
  EXPECT_EQ(file.Write(std::vector<uint8_t>{2}), platform::kErrorAccessDenied);
  // With the sticky bit, others can no longer replace what root made there.
  fs::permissions(state.parent_path(), fs::perms::sticky_bit, fs::perm_options::add);
  EXPECT_EQ(file.Read(64, read), platform::kErrorSuccess);
  // Still the first content: the refused write of {2} changed nothing.
  EXPECT_EQ(read, std::vector<uint8_t>{1});
}

}  // namespace
}  // namespace kivovpn::protection
