/*
 * Runs FileReplace on real files under a temporary root. The tests follow a replacement from
 * creation through write and flush to the move, fix the codes for missing or unsuitable paths, and
 * use the constructor's hook to make an operation fail on purpose.
 */
#include "windows/runner/platform/files/file_replace.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "windows/runner/platform/core/testing/temp_root.h"
#include "windows/runner/platform/core/win32_error.h"

namespace kivovpn::platform {
namespace {

// A file that cannot be opened reads as an empty string, so comparing with a non-empty text also
// proves that the file exists.
std::string Contents(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(FileReplace, WritesFlushesAndReplacesWhole) {
  TempRoot root;
  const FileReplace files;
  const std::filesystem::path folder = root.path() / "a/b";
  ASSERT_EQ(files.CreateDirectories(folder), kErrorSuccess);
  std::ofstream(folder / "entry") << "old";
  UniqueHandle file;
  ASSERT_EQ(files.CreateNew(folder / "entry.tmp", file), kErrorSuccess);
  // CreateNew must refuse an existing name, even one this test has just made, rather than open it.
  EXPECT_EQ(files.CreateNew(folder / "entry.tmp", file), kErrorFileExists);
  // The handle now belongs to entry.tmp2, so the write below goes to the file that is moved.
  ASSERT_EQ(files.CreateNew(folder / "entry.tmp2", file), kErrorSuccess);
  const std::vector<uint8_t> data = {'n', 'e', 'w'};
  size_t written = 0;
  ASSERT_EQ(files.Write(file, data, written), kErrorSuccess);
  EXPECT_EQ(written, 3u);
  ASSERT_EQ(files.Flush(file), kErrorSuccess);
  ASSERT_EQ(files.Replace(folder / "entry.tmp2", folder / "entry"), kErrorSuccess);
  EXPECT_EQ(Contents(folder / "entry"), "new");
  EXPECT_FALSE(std::filesystem::exists(folder / "entry.tmp2"));
}

TEST(FileReplace, ReportsMissingFilesAndFolders) {
  TempRoot root;
  const FileReplace files;
  UniqueHandle file;
  EXPECT_EQ(files.OpenForRead(root.path() / "absent", file), kErrorFileNotFound);
  // A missing parent folder has a code of its own, distinct from a missing file in an existing
  // folder.
  EXPECT_EQ(files.OpenForRead(root.path() / "no/absent", file), kErrorPathNotFound);
  EXPECT_EQ(files.OpenForRead(root.path(), file), kErrorAccessDenied);  // not a regular file
  EXPECT_EQ(files.Remove(root.path() / "absent"), kErrorFileNotFound);
  EXPECT_EQ(files.Remove(root.path() / "no/absent"), kErrorPathNotFound);
}

TEST(FileReplace, FaultHookFailsBeforeTouchingAnything) {
  TempRoot root;
  std::ofstream(root.path() / "from") << "new";
  std::ofstream(root.path() / "to") << "old";
  int calls = 0;
  // Only the first call fails, so the same Replace can be tried twice.
  const FileReplace files([&](FileOperation, const std::filesystem::path&) {
    return ++calls == 1 ? kErrorSharingViolation : kErrorSuccess;
  });
  EXPECT_EQ(files.Replace(root.path() / "from", root.path() / "to"), kErrorSharingViolation);
  EXPECT_EQ(Contents(root.path() / "to"), "old");
  // Success here also shows that the failed try left `from` in place.
  EXPECT_EQ(files.Replace(root.path() / "from", root.path() / "to"), kErrorSuccess);
  EXPECT_EQ(Contents(root.path() / "to"), "new");
}

}  // namespace
}  // namespace kivovpn::platform
