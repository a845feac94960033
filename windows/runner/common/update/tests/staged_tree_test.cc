/*
 * Runs the file operations behind a portable update on real files below a temporary root: removing
 * and listing a tree, making folders in it, recognising a portable target and copying the applier.
 * SetUp gives each test a fresh tree of three files and an empty folder, with one more file
 * outside that must survive. Links are refused and not followed, whether they are the tree itself,
 * lie on its path or are found inside it. The limits on the number of objects are tried just
 * within and just beyond.
 */
#include "windows/runner/common/update/staged_tree.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "windows/runner/common/runtime/tests/runtime_folder_fixture.h"
#include "windows/runner/common/update/portable_target.h"
#include "windows/runner/common/update/update_applier_copy.h"
#include "windows/runner/platform/core/testing/temp_root.h"
#include "windows/runner/platform/core/win32_error.h"

namespace kivovpn::update {
namespace {

namespace fs = std::filesystem;
using runtime::test_fixture::WriteTestFile;

std::string Content(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Nested(3) gives d/d/d/, so a file name appended to Nested(n) lies n + 1 levels below the tree.
std::string Nested(size_t levels) {
  std::string path;
  for (size_t i = 0; i < levels; ++i) path += "d/";
  return path;
}

class StagedTreeTest : public ::testing::Test {
 protected:
  // Declared first because the two paths below are initialised from it, and members are
  // initialised in order of declaration.
  platform::TempRoot root_;
  const fs::path tree_ = root_.path() / "staging";
  const fs::path outside_ = root_.path() / "outside.txt";

  void SetUp() override {
    WriteTestFile(tree_ / "a.txt", "a");
    WriteTestFile(tree_ / "data/app.so", "module");
    WriteTestFile(tree_ / "data/deep/z.bin", "z");
    // Holds nothing, so it must not show in a list of files; it is also the empty case for
    // IsDirectoryEmpty.
    fs::create_directories(tree_ / "empty");
    WriteTestFile(outside_, "keep me");
  }
};

TEST_F(StagedTreeTest, RemovesAWholeTree) {
  EXPECT_TRUE(RemoveStagingTree(tree_));
  EXPECT_FALSE(fs::exists(tree_));
  EXPECT_TRUE(fs::exists(root_.path()));
}

TEST_F(StagedTreeTest, RemovalRefusesLinksAndFilesWithAnotherName) {
  const struct {
    const char* label;
    std::function<void()> plant;
    fs::path left;  // what the refusal must leave in place
  } cases[] = {
      {"a link to a file", [&] { fs::create_symlink(outside_, tree_ / "data/link"); },
       tree_ / "data/link"},
      {"a link to a folder",
       [&] { fs::create_directory_symlink(root_.path(), tree_ / "data/dir"); }, tree_ / "data/dir"},
      {"a file with a second name", [&] { fs::create_hard_link(outside_, tree_ / "data/hard"); },
       tree_ / "data/hard"},
  };
  for (const auto& c : cases) {
    // Each object is planted in data, so a refused removal leaves that folder standing for the
    // next case, whatever else it has already deleted.
    c.plant();
    EXPECT_FALSE(RemoveStagingTree(tree_)) << c.label;
    // symlink_status looks at the link itself, where a plain exists would answer for its target.
    EXPECT_TRUE(fs::exists(fs::symlink_status(c.left))) << c.label;
    EXPECT_EQ(Content(outside_), "keep me") << c.label;
    fs::remove(c.left);
  }
  // With the planted objects gone, the same call succeeds, so they were the reason for the
  // refusals.
  EXPECT_TRUE(RemoveStagingTree(tree_));

  // A link as the tree itself, or on its path, is not followed.
  WriteTestFile(root_.path() / "real/file", "x");
  fs::create_directory_symlink(root_.path() / "real", root_.path() / "alias");
  EXPECT_FALSE(RemoveStagingTree(root_.path() / "alias"));
  EXPECT_FALSE(RemoveStagingTree(root_.path() / "alias/inner"));
  EXPECT_EQ(Content(root_.path() / "real/file"), "x");
  // Neither the file system's root nor a path that depends on the current folder may be the start
  // of a removal.
  EXPECT_FALSE(RemoveStagingTree("/"));
  EXPECT_FALSE(RemoveStagingTree("relative/path"));
}

TEST_F(StagedTreeTest, RemovalIsBoundedInDepthAndCount) {
  fs::create_directories(tree_ / Nested(17));
  EXPECT_FALSE(RemoveStagingTree(tree_));  // the innermost folder is 17 levels below the tree
  // Takes off the innermost folder alone, which leaves 16 levels, a depth that is still accepted.
  fs::remove(tree_ / Nested(17));
  EXPECT_TRUE(RemoveStagingTree(tree_));

  fs::create_directories(tree_);
  for (int i = 0; i < 2048; ++i) std::ofstream(tree_ / ("f" + std::to_string(i)));
  // Depth and count both start at zero. The count comes back through this variable, so the test
  // can see how far the walk got.
  size_t visited = 0;
  EXPECT_FALSE(RemoveTree(tree_, 0, visited));
  // The count ends one past the limit: the object that exceeds it is counted and stops the walk.
  EXPECT_EQ(visited, kMaxRemovedObjects + 1);
  fs::remove(tree_ / "f0");
  EXPECT_TRUE(RemoveStagingTree(tree_));
}

TEST_F(StagedTreeTest, ListsEverySafeFileAndNothingElse) {
  std::vector<std::string> files;
  ASSERT_TRUE(ListTreeFiles(tree_, files));
  // Paths are relative to the tree, use forward slashes and come in exactly this order.
  EXPECT_EQ(files, (std::vector<std::string>{"a.txt", "data/app.so", "data/deep/z.bin"}));

  // One bad object fails the whole listing, though the other files are fine. On Windows aux is a
  // device name even with an extension after it. Nested(16) plus a file name reaches the 17th
  // level, and the chain is cleared afterwards from its top folder d.
  const struct {
    const char* label;
    std::function<void()> plant;
    fs::path planted;
  } refused[] = {
      {"a link", [&] { fs::create_symlink(outside_, tree_ / "data/link"); }, tree_ / "data/link"},
      {"a space in a name", [&] { WriteTestFile(tree_ / "my file", "x"); }, tree_ / "my file"},
      {"a device name", [&] { WriteTestFile(tree_ / "data/aux.txt", "x"); },
       tree_ / "data/aux.txt"},
      {"a 17th level", [&] { WriteTestFile(tree_ / (Nested(16) + "f"), "x"); }, tree_ / "d"},
  };
  for (const auto& c : refused) {
    c.plant();
    EXPECT_FALSE(ListTreeFiles(tree_, files)) << c.label;
    fs::remove_all(c.planted);
  }
  ASSERT_TRUE(ListTreeFiles(tree_, files));

  // With the three files from SetUp this makes 1024, exactly the limit. The vector is already
  // filled by the call above, so the size also shows that it is replaced and not added to.
  for (int i = 0; i < 1021; ++i) std::ofstream(tree_ / ("f" + std::to_string(i)));
  ASSERT_TRUE(ListTreeFiles(tree_, files));
  EXPECT_EQ(files.size(), kMaxTreeFiles);
  std::ofstream(tree_ / "one-more");
  EXPECT_FALSE(ListTreeFiles(tree_, files));

  const platform::HeldFile empty =
      platform::HeldFile::Open(tree_ / "empty", platform::HeldKind::kDirectory);
  const platform::HeldFile full = platform::HeldFile::Open(tree_, platform::HeldKind::kDirectory);
  EXPECT_TRUE(IsDirectoryEmpty(empty));
  EXPECT_FALSE(IsDirectoryEmpty(full));
}

TEST_F(StagedTreeTest, FoldersAreMadeOnlyThroughRealFolders) {
  const platform::HeldFile folder = platform::HeldFile::Open(tree_, platform::HeldKind::kDirectory);
  platform::HeldFile innermost;
  // The folder data exists already; new and inner are made, and the last one comes back open.
  ASSERT_EQ(CreateDirectoryTree(folder, "data/new/inner", innermost), platform::kErrorSuccess);
  EXPECT_TRUE(innermost.IsOpen());
  EXPECT_TRUE(fs::is_directory(tree_ / "data/new/inner"));
  // An empty path asks for no folder and succeeds. The handle from the call before must be closed,
  // or the caller would take the old folder for the result.
  EXPECT_EQ(CreateDirectoryTree(folder, "", innermost), platform::kErrorSuccess);
  EXPECT_FALSE(innermost.IsOpen());

  fs::create_directory_symlink(root_.path(), tree_ / "link");
  EXPECT_EQ(CreateDirectoryTree(folder, "a.txt/x", innermost), platform::kErrorAccessDenied);
  EXPECT_EQ(CreateDirectoryTree(folder, "link/x", innermost), platform::kErrorAccessDenied);
  // The link points at the root, so following it would have made x there.
  EXPECT_FALSE(fs::exists(root_.path() / "x"));
}

TEST_F(StagedTreeTest, APortableTargetHoldsTheExactMarker) {
  const fs::path folder = root_.path() / "KivoVPN";
  const fs::path marker = folder / "kivovpn.portable";
  // The second text begins with the whole marker and the last has its exact length, so neither a
  // prefix nor a size check alone would do.
  const struct {
    const char* label;
    std::string content;
    bool accepted;
  } markers[] = {
      {"the marker", "KivoVPN portable v1\n", true},
      {"21 bytes", "KivoVPN portable v1\n\n", false},
      {"a carriage return before the line feed", "KivoVPN portable v1\r\n", false},
      {"no final line feed", "KivoVPN portable v1", false},
      {"another text of 20 bytes", "KivoVPN portable v2\n", false},
  };
  for (const auto& m : markers) {
    WriteTestFile(marker, m.content);
    EXPECT_EQ(CheckPortableTarget(folder), m.accepted) << m.label;
  }
  // The last row left a wrong text. With the right one back, the next refusals are due to the path
  // alone.
  WriteTestFile(marker, "KivoVPN portable v1\n");
  EXPECT_FALSE(CheckPortableTarget(folder.string() + "/"));
  EXPECT_FALSE(CheckPortableTarget("KivoVPN"));
  EXPECT_FALSE(CheckPortableTarget("/"));
  fs::create_directory_symlink(folder, root_.path() / "alias");
  EXPECT_FALSE(CheckPortableTarget(root_.path() / "alias"));

  fs::remove(marker);
  EXPECT_FALSE(CheckPortableTarget(folder));
  // The content behind the link is right, so it is the link that is refused.
  WriteTestFile(root_.path() / "elsewhere.portable", "KivoVPN portable v1\n");
  fs::create_symlink(root_.path() / "elsewhere.portable", marker);
  EXPECT_FALSE(CheckPortableTarget(folder));
}

TEST_F(StagedTreeTest, CopiesTheApplierFreshAndRefusesItsOwnPath) {
  const fs::path source_path = root_.path() / "portable/kivovpn-update";
  WriteTestFile(source_path, std::string(200000, 'u') + "end");
  integrity::OpenedFile source;
  ASSERT_TRUE(integrity::OpenRegularFile(source, source_path, true));

  const fs::path copy = tree_ / "kivovpn-update";
  // An existing copy is replaced whole; none of this text may remain.
  WriteTestFile(copy, "an older copy");
  UpdateFailure failure;
  ASSERT_TRUE(CopyUpdateApplier(source, copy, &failure)) << failure.code << failure.windows_error;
  EXPECT_EQ(Content(copy), std::string(200000, 'u') + "end");
  EXPECT_EQ(fs::symlink_status(copy).permissions(), fs::perms(0700));

  const UpdateFailure refused{"update_storage_failed", "portable_helper_copy", 87, 0, 0};
  // In turn: the source itself, its path in capitals, another file name, and a relative path.
  for (const fs::path& destination :
       {source_path, fs::path(root_.path() / "PORTABLE/KIVOVPN-UPDATE"),
        fs::path(tree_ / "kivovpn-update.old"), fs::path("kivovpn-update")}) {
    EXPECT_FALSE(CopyUpdateApplier(source, destination, &failure)) << destination;
    EXPECT_EQ(failure, refused) << destination;
  }
  // The copy does not make the destination's folder; its absence is reported as file not found.
  EXPECT_FALSE(CopyUpdateApplier(source, root_.path() / "missing/kivovpn-update", &failure));
  EXPECT_EQ(failure.code, "update_storage_failed");
  EXPECT_EQ(failure.windows_error, platform::kErrorFileNotFound);

  // An empty source gives no copy.
  WriteTestFile(source_path, "");
  // The good copy from the first call is still in place here. It must be gone after the failure,
  // or it could pass for a copy of the present source.
  EXPECT_FALSE(CopyUpdateApplier(source, copy, &failure));
  EXPECT_EQ(failure, (UpdateFailure{"update_storage_failed", "portable_helper_copy", 29, 0, 0}));
  EXPECT_FALSE(fs::exists(copy));
}

}  // namespace
}  // namespace kivovpn::update
