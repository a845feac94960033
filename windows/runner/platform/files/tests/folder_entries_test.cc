/*
 * Runs folder operations through a held folder handle and checks what they leave on disk. The
 * fixture gives that folder a default ACL open to another user and clears the umask, so entries
 * come out narrow only if the creating call makes them so. Each test then creates, lists, moves or
 * removes entries by bare name through folder_, and looks at the outcome through ordinary paths.
 * The ownership checks expect uid 0, so the tests have to run as root.
 */
#include "windows/runner/platform/files/folder_entries.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "windows/runner/platform/core/testing/temp_root.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/files/file_replace.h"
#include "windows/runner/platform/files/posix_acl_linux.h"

namespace kivovpn::platform {
namespace {

namespace fs = std::filesystem;

// Any uid but 0 will do, as ExpectOwnerOnly demands root as the owner.
constexpr uint32_t kOtherUid = 4242;

// Reads the whole file as bytes. A file that can't be opened gives the same "" as an empty one, so
// callers compare with non-empty text.
std::string Content(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A folder whose default ACL would hand every new entry to another user, under a loose umask.
class FolderEntriesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(folder_path_);
    folder_ = HeldFile::Open(folder_path_, HeldKind::kDirectory);
    ASSERT_TRUE(folder_.IsOpen());
    // Every entry is rwx, and the mask of 7 takes nothing away from the named user: 7 & 7 = 7. A
    // plain create here would pass these entries on to the new file or folder.
    const std::vector<PosixAclEntry> inherited = {
        {PosixAclTag::kUserObj, 7, kAclUndefinedId},  {PosixAclTag::kUser, 7, kOtherUid},
        {PosixAclTag::kGroupObj, 7, kAclUndefinedId}, {PosixAclTag::kMask, 7, kAclUndefinedId},
        {PosixAclTag::kOther, 7, kAclUndefinedId},
    };
    ASSERT_EQ(WritePosixAcl(folder_.Handle(), PosixAclKind::kDefault, inherited), kErrorSuccess);
    // The umask belongs to the whole process, so the old value is kept for TearDown to put back;
    // otherwise later tests would run with 0.
    saved_umask_ = ::umask(0);
  }
  void TearDown() override { ::umask(saved_umask_); }

  // Owner-only and nothing inherited: no ACL of either kind.
  void ExpectOwnerOnly(const fs::path& path, HeldKind kind, uint32_t mode) {
    // Opens the entry afresh by path, so the check doesn't lean on the handle the creating call
    // returned.
    const HeldFile held = HeldFile::Open(path, kind);
    ASSERT_TRUE(held.IsOpen()) << path;
    const std::optional<SecurityDescriptor> security = held.ReadSecurity();
    ASSERT_TRUE(security) << path;
    EXPECT_EQ(security->owner_uid, 0u) << path;
    // The 07777 mask drops the file type bits but keeps setuid, setgid and sticky, so a stray
    // special bit fails the comparison too.
    EXPECT_EQ(security->mode & 07777, mode) << path;
    EXPECT_TRUE(security->access_acl.empty()) << path;
    // A default ACL hands rights to later children even when the entry's own mode is narrow, so it
    // is checked apart from the access ACL. For a regular file the read must also succeed and give
    // an empty list.
    std::vector<PosixAclEntry> defaults;
    EXPECT_EQ(ReadPosixAcl(held.Handle(), PosixAclKind::kDefault, defaults), kErrorSuccess);
    EXPECT_TRUE(defaults.empty()) << path;
  }

  // Must stay ahead of folder_path_, whose initializer uses it. Members are destroyed in reverse
  // order, so folder_ goes before root_.
  TempRoot root_;
  const fs::path folder_path_ = root_.path() / "folder";
  HeldFile folder_;
  mode_t saved_umask_ = 0;
};

TEST_F(FolderEntriesTest, NewEntriesAreOwnerOnlyWhateverTheFolderWouldHandDown) {
  ASSERT_EQ(CreateOwnerOnlyFolderIn(folder_, "made"), kErrorSuccess);
  ExpectOwnerOnly(folder_path_ / "made", HeldKind::kDirectory, 0700);

  UniqueHandle file;
  ASSERT_EQ(CreateOwnerOnlyFileIn(folder_, "new.txt", file), kErrorSuccess);
  ASSERT_TRUE(file);
  ExpectOwnerOnly(folder_path_ / "new.txt", HeldKind::kRegularFile, 0600);
  // Closing also empties the handle, which the next line checks, and lets the same variable take
  // the next file.
  EXPECT_EQ(CloseFile(file), kErrorSuccess);
  EXPECT_FALSE(file);

  // The program mode adds only the owner's execute bit: 0700 here against 0600 for the file above.
  ASSERT_EQ(CreateOwnerOnlyFileIn(folder_, "program", OwnerOnlyFileMode::kProgram, file),
            kErrorSuccess);
  ExpectOwnerOnly(folder_path_ / "program", HeldKind::kRegularFile, 0700);
}

TEST_F(FolderEntriesTest, ListingNamesEveryEntryWithoutFollowingAndRemovesOnlyEmptyFolders) {
  fs::create_directory(folder_path_ / "sub");
  std::ofstream(folder_path_ / "sub/inner") << "x";
  std::ofstream(folder_path_ / "file") << "x";
  fs::create_hard_link(folder_path_ / "file", folder_path_ / "second-name");
  fs::create_symlink(folder_path_ / "sub", folder_path_ / "link");
  ASSERT_EQ(::mkfifo((folder_path_ / "fifo").c_str(), 0600), 0);

  std::vector<FolderEntry> entries;
  ASSERT_EQ(ListFolderEntries(folder_, 16, entries), kErrorSuccess);
  // Keyed by name because a directory is read in no fixed order.
  std::map<std::string, std::pair<FolderEntryKind, uint64_t>> seen;
  for (const FolderEntry& entry : entries) seen[entry.name] = {entry.kind, entry.link_count};
  // "file" and "second-name" are one inode with two names, so both report 2. "sub" reports 2 for
  // its name here and its own "." entry. "link" counts as a link although it leads to a folder.
  const std::map<std::string, std::pair<FolderEntryKind, uint64_t>> expected = {
      {"sub", {FolderEntryKind::kDirectory, 2}},
      {"file", {FolderEntryKind::kRegularFile, 2}},
      {"second-name", {FolderEntryKind::kRegularFile, 2}},
      {"link", {FolderEntryKind::kSymbolicLink, 1}},
      {"fifo", {FolderEntryKind::kOther, 1}},
  };
  EXPECT_EQ(seen, expected);
  // Five entries exceed a limit of 4. The call fails as a whole and empties the vector, which
  // still held the five from before, so a caller can't take a cut list for a full one.
  EXPECT_EQ(ListFolderEntries(folder_, 4, entries), kErrorMoreData);
  EXPECT_TRUE(entries.empty());

  FolderEntry entry;
  EXPECT_EQ(ReadFolderEntry(folder_, "missing", entry), kErrorFileNotFound);
  EXPECT_EQ(RemoveFolderIn(folder_, "sub"), kErrorDirNotEmpty);
  EXPECT_NE(RemoveFolderIn(folder_, "link"), kErrorSuccess);  // a link is not a folder
  EXPECT_TRUE(fs::is_directory(folder_path_ / "sub"));
  // RemoveFileIn takes entries other than regular files, here a fifo; folders are refused in a
  // later test.
  ASSERT_EQ(RemoveFileIn(folder_, "fifo"), kErrorSuccess);
  fs::remove(folder_path_ / "sub/inner");
  EXPECT_EQ(RemoveFolderIn(folder_, "sub"), kErrorSuccess);
  EXPECT_FALSE(fs::exists(folder_path_ / "sub"));
}

TEST_F(FolderEntriesTest, WhatIsAlreadyThereIsNeitherChangedNorFollowed) {
  fs::create_directory(folder_path_ / "loose");
  fs::permissions(folder_path_ / "loose", fs::perms(0777));
  // A folder already there counts as success but keeps its 0777, so success alone doesn't tell a
  // caller that the folder is owner-only.
  EXPECT_EQ(CreateOwnerOnlyFolderIn(folder_, "loose"), kErrorSuccess);
  EXPECT_EQ(fs::status(folder_path_ / "loose").permissions(), fs::perms(0777));

  // A link planted under the new file's name is not followed to its target.
  fs::create_symlink(root_.path() / "target", folder_path_ / "planted");
  UniqueHandle file;
  // The link dangles on purpose: a create that followed it would make "target" outside the folder,
  // which the check below would see.
  EXPECT_EQ(CreateOwnerOnlyFileIn(folder_, "planted", file), kErrorFileExists);
  EXPECT_FALSE(file);
  EXPECT_FALSE(fs::exists(root_.path() / "target"));

  // A name must be a single entry of the folder: ".." would leave it and "a/b" would go a level
  // deeper.
  for (const char* name : {"", "..", "a/b"}) {
    EXPECT_EQ(CreateOwnerOnlyFolderIn(folder_, name), kErrorInvalidName) << name;
    EXPECT_EQ(CreateOwnerOnlyFileIn(folder_, name, file), kErrorInvalidName) << name;
    EXPECT_EQ(RemoveFileIn(folder_, name), kErrorInvalidName) << name;
  }
}

TEST_F(FolderEntriesTest, ReplaceAndRemoveActInTheHeldFolderEvenAfterItMoved) {
  std::ofstream(folder_path_ / "final") << "old";
  std::ofstream(folder_path_ / "next") << "new";
  // folder_ keeps pointing at the moved folder, while folder_path_ names a new, empty one after
  // the next line.
  fs::rename(folder_path_, root_.path() / "moved");
  fs::create_directory(folder_path_);  // a stranger in the old place gets nothing

  ASSERT_EQ(ReplaceIn(folder_, "next", "final"), kErrorSuccess);
  EXPECT_EQ(Content(root_.path() / "moved/final"), "new");
  EXPECT_FALSE(fs::exists(root_.path() / "moved/next"));

  EXPECT_EQ(RemoveFileIn(folder_, "final"), kErrorSuccess);
  EXPECT_FALSE(fs::exists(root_.path() / "moved/final"));
  EXPECT_EQ(RemoveFileIn(folder_, "final"), kErrorFileNotFound);
  fs::create_directory(root_.path() / "moved/sub");
  EXPECT_EQ(RemoveFileIn(folder_, "sub"), kErrorAccessDenied);  // never a folder
  // Still empty, so none of the calls above went by the old path.
  EXPECT_TRUE(fs::is_empty(folder_path_));
}

TEST_F(FolderEntriesTest, ANewFolderMustBeNew) {
  ASSERT_EQ(CreateNewOwnerOnlyFolderIn(folder_, "fresh"), kErrorSuccess);
  ExpectOwnerOnly(folder_path_ / "fresh", HeldKind::kDirectory, 0700);
  // Unlike CreateOwnerOnlyFolderIn, this call reports an existing folder as an error, so success
  // means the caller made it.
  EXPECT_EQ(CreateNewOwnerOnlyFolderIn(folder_, "fresh"), kErrorAlreadyExists);
  fs::create_symlink(root_.path() / "target", folder_path_ / "planted");
  EXPECT_EQ(CreateNewOwnerOnlyFolderIn(folder_, "planted"), kErrorAlreadyExists);
  EXPECT_FALSE(fs::exists(root_.path() / "target"));
}

TEST_F(FolderEntriesTest, SharedEntriesAreReadableByAllAndChangedByTheOwnerOnly) {
  ASSERT_EQ(CreateNewSharedFolderIn(folder_, "shared"), kErrorSuccess);
  // The helper is used here for its owner and ACL checks; the mode passed in is the shared one,
  // 0755, which lets others read and enter but not write.
  ExpectOwnerOnly(folder_path_ / "shared", HeldKind::kDirectory, 0755);
  EXPECT_EQ(CreateNewSharedFolderIn(folder_, "shared"), kErrorAlreadyExists);
  UniqueHandle file;
  ASSERT_EQ(CreateSharedFileIn(folder_, "data", OwnerOnlyFileMode::kData, file), kErrorSuccess);
  ExpectOwnerOnly(folder_path_ / "data", HeldKind::kRegularFile, 0644);
  ASSERT_EQ(CreateSharedFileIn(folder_, "program", OwnerOnlyFileMode::kProgram, file),
            kErrorSuccess);
  ExpectOwnerOnly(folder_path_ / "program", HeldKind::kRegularFile, 0755);
  // A taken name gives kErrorFileExists for files, but kErrorAlreadyExists for folders as above.
  EXPECT_EQ(CreateSharedFileIn(folder_, "data", OwnerOnlyFileMode::kData, file), kErrorFileExists);
}

TEST_F(FolderEntriesTest, AMoveWithoutReplaceNeverTakesATakenName) {
  fs::create_directory(folder_path_ / "staged");
  std::ofstream(folder_path_ / "staged/file") << "new";
  fs::create_directory(folder_path_ / "published");
  std::ofstream(folder_path_ / "published/file") << "old";
  fs::create_symlink(root_.path() / "target", folder_path_ / "planted");

  EXPECT_EQ(MoveNoReplaceIn(folder_, "staged", "published"), kErrorAlreadyExists);
  // The link's target doesn't exist, yet the name itself is taken, and that is enough to refuse
  // the move.
  EXPECT_EQ(MoveNoReplaceIn(folder_, "staged", "planted"), kErrorAlreadyExists);
  EXPECT_EQ(Content(folder_path_ / "published/file"), "old");
  // The folder moves with its contents. "staged" has survived the two refused moves, or this one
  // would find nothing to move.
  ASSERT_EQ(MoveNoReplaceIn(folder_, "staged", "fresh"), kErrorSuccess);
  EXPECT_EQ(Content(folder_path_ / "fresh/file"), "new");
  EXPECT_FALSE(fs::exists(folder_path_ / "staged"));
  EXPECT_EQ(MoveNoReplaceIn(folder_, "staged", "again"), kErrorFileNotFound);
  EXPECT_EQ(MoveNoReplaceIn(folder_, "fresh", "a/b"), kErrorInvalidName);
}

}  // namespace
}  // namespace kivovpn::platform
