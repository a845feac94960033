/*
 * Runs CheckInstallDirectory on real folders, with real owners, modes, links and ACLs under a
 * private root, and compares its answers with the expected ones. A table test builds a new
 * InstallTree for each row, lets the row change it and checks the result. Two further tests cover
 * what a check keeps open and how often it can be used, and which paths IsFixedAclVolume takes.
 * Giving a file to another user needs the rights of root on Linux, so the tests must run with
 * them.
 */
#include "windows/runner/common/runtime/install_directory_check.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "windows/runner/common/runtime/tests/runtime_folder_fixture.h"
#include "windows/runner/platform/core/testing/temp_root.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/files/held_file.h"
#include "windows/runner/platform/files/posix_acl_linux.h"

namespace kivovpn::runtime {
namespace {

namespace fs = std::filesystem;

using test_fixture::kOtherUserId;
using test_fixture::MakeTestFolder;
using test_fixture::SetOwnerAndMode;
using test_fixture::WriteTestFile;

// The same modes that the fixture's helpers give new files and folders, so a row that passes them
// with kOtherUserId tests the owner and not the mode.
constexpr uint32_t kFileMode = 0644;
constexpr uint32_t kFolderMode = 0755;

// Gives one named user write access through an ACL entry while the owning group and others keep
// read only. An ASSERT that fails here ends only this helper; the calling row still goes on to its
// check.
void GrantUserWrite(const fs::path& path) {
  const platform::HeldFile held = platform::HeldFile::Open(path, platform::HeldKind::kRegularFile);
  ASSERT_TRUE(held.IsOpen());
  using platform::PosixAclTag;
  // The mask caps what the named user's entry can grant, so it has to include write: with a
  // read-only mask the user could not write and the row would test nothing.
  const std::vector<platform::PosixAclEntry> acl = {
      {PosixAclTag::kUserObj, platform::kAclRead | platform::kAclWrite},
      {PosixAclTag::kUser, platform::kAclRead | platform::kAclWrite, kOtherUserId},
      {PosixAclTag::kGroupObj, platform::kAclRead},
      {PosixAclTag::kMask, platform::kAclRead | platform::kAclWrite},
      {PosixAclTag::kOther, platform::kAclRead},
  };
  ASSERT_EQ(platform::WritePosixAcl(held.Handle(), platform::PosixAclKind::kAccess, acl),
            platform::kErrorSuccess);
}

// An install folder under the root's program folder with both programs, a library and a licence.
struct InstallTree {
  // Declared first because the paths below are initialised from it in order of declaration, and
  // because it is then destroyed last.
  platform::TempRoot root;
  fs::path opt = root.paths().ProgramFiles();
  fs::path folder = opt / "KivoVPN";
  fs::path executable = folder / "kivovpn-service";

  InstallTree() {
    MakeTestFolder(folder);
    WriteTestFile(executable, "program");
    WriteTestFile(folder / "kivovpn_windows", "program");
    WriteTestFile(folder / "lz4.so", "library");
    MakeTestFolder(folder / "licenses");
    WriteTestFile(folder / "licenses/LICENSE.txt", "licence");
  }
};

// Nested(folder, 2) is folder/l1/l2. It only builds the path; the caller creates the folders.
fs::path Nested(const fs::path& folder, int levels) {
  fs::path path = folder;
  for (int i = 1; i <= levels; ++i) path /= "l" + std::to_string(i);
  return path;
}

TEST(CheckInstallDirectory, AcceptsOnlyAFolderThatOnlyRootCanChange) {
  struct Case {
    std::string why;
    // Takes the tree by reference because some rows also change the executable path that is handed
    // to the check.
    std::function<void(InstallTree&)> change;
    bool require_client;
    bool passes;
  };
  // Several rows come in pairs that mark a limit. The sticky mode 01777 passes on the folder
  // above, where it keeps others from renaming or removing entries they do not own, but fails on
  // the install folder and on a subfolder, where others could still add files. A file inside the
  // 16th nested level passes, while a 17th level is refused even when it is empty.
  const std::vector<Case> cases = {
      {"as installed", [](InstallTree&) {}, true, true},
      {"portable runtime without the client",
       [](InstallTree& t) { fs::remove(t.folder / "kivovpn_windows"); }, false, true},
      {"client required but missing",
       [](InstallTree& t) { fs::remove(t.folder / "kivovpn_windows"); }, true, false},
      {"client only in a subfolder",
       [](InstallTree& t) { fs::rename(t.folder / "kivovpn_windows", t.folder / "licenses/kivovpn_windows"); },
       true, false},
      {"started under another name",
       [](InstallTree& t) {
         // The path follows the rename, so the check gets a program that exists and only its name
         // is wrong.
         fs::rename(t.executable, t.folder / "kivovpn-service.bin");
         t.executable = t.folder / "kivovpn-service.bin";
       },
       true, false},
      {"started under the name in other letter case",
       [](InstallTree& t) {
         // Differs from the expected name in letter case alone, which is enough to be refused.
         fs::rename(t.executable, t.folder / "KivoVPN-Service");
         t.executable = t.folder / "KivoVPN-Service";
       },
       true, false},
      {"started through a linked folder",
       [](InstallTree& t) {
         // The folder itself stays as installed. Only the path to it runs through a link, so the
         // refusal concerns the way the program was started.
         fs::create_directory_symlink(t.folder, t.opt / "Linked");
         t.executable = t.opt / "Linked/kivovpn-service";
       },
       true, false},
      {"a group-writable licence text",
       [](InstallTree& t) { SetOwnerAndMode(t.folder / "licenses/LICENSE.txt", 0, 0664); }, true,
       false},
      {"a library an ACL lets a user write",
       [](InstallTree& t) { GrantUserWrite(t.folder / "lz4.so"); }, true, false},
      {"a library owned by a user",
       [](InstallTree& t) { SetOwnerAndMode(t.folder / "lz4.so", kOtherUserId, kFileMode); }, true,
       false},
      {"a subfolder that is a link",
       [](InstallTree& t) { fs::create_directory_symlink(t.opt, t.folder / "data"); }, true,
       false},
      {"a file linked to a file",
       [](InstallTree& t) { fs::create_symlink(t.folder / "lz4.so", t.folder / "tunnel.so"); },
       true, false},
      {"a library with a second name",
       [](InstallTree& t) { fs::create_hard_link(t.folder / "lz4.so", t.root.path() / "copy"); },
       true, false},
      {"an empty subfolder", [](InstallTree& t) { MakeTestFolder(t.folder / "empty"); }, true, true},
      {"a subfolder writable by others, even sticky",
       [](InstallTree& t) { SetOwnerAndMode(t.folder / "licenses", 0, 01777); }, true, false},
      {"the install folder writable by others, even sticky",
       [](InstallTree& t) { SetOwnerAndMode(t.folder, 0, 01777); }, true, false},
      {"the install folder owned by a user",
       [](InstallTree& t) { SetOwnerAndMode(t.folder, kOtherUserId, kFolderMode); }, true, false},
      {"a folder above writable by others with the sticky bit",
       [](InstallTree& t) { SetOwnerAndMode(t.opt, 0, 01777); }, true, true},
      {"a folder above writable by others",
       [](InstallTree& t) { SetOwnerAndMode(t.opt, 0, 0777); }, true, false},
      {"a folder above owned by a user",
       [](InstallTree& t) { SetOwnerAndMode(t.opt, kOtherUserId, kFolderMode); }, true, false},
      {"subfolders 16 levels deep",
       [](InstallTree& t) { WriteTestFile(Nested(t.folder, 16) / "f", "deep"); }, true, true},
      {"an empty subfolder 17 levels deep",
       [](InstallTree& t) { MakeTestFolder(Nested(t.folder, 17)); }, true, false},
  };
  // Tree and check are both new for each row: a row's change must not reach the next one, and a
  // check that was used before is refused whatever the tree looks like.
  for (const Case& c : cases) {
    InstallTree tree;
    c.change(tree);
    InstallDirectoryCheck check;
    EXPECT_EQ(CheckInstallDirectory(check, tree.executable, true, c.require_client), c.passes)
        << c.why;
  }
}

TEST(CheckInstallDirectory, HoldsWhatItOpenedAndIsUsedOnce) {
  InstallTree tree;
  InstallDirectoryCheck check;
  ASSERT_TRUE(CheckInstallDirectory(check, tree.executable, true, true));
  EXPECT_TRUE(check.saw_service);
  EXPECT_TRUE(check.saw_client);
  // The folders from "/" down to the install folder, and the five objects in it.
  const size_t levels = static_cast<size_t>(std::distance(tree.folder.begin(), tree.folder.end()));
  // Iterating an absolute path yields "/" as its first element. For /tmp/r/opt/KivoVPN that makes
  // 5 levels, and with the two programs, the library, the licenses folder and the licence text 10
  // objects are held.
  EXPECT_EQ(check.held.size(), levels + 5);
  // The tree has not changed since the first call passed, so this refusal comes from using the
  // same check twice.
  EXPECT_FALSE(CheckInstallDirectory(check, tree.executable, true, true));

  InstallTree refused;
  SetOwnerAndMode(refused.folder / "licenses/LICENSE.txt", kOtherUserId, kFileMode);
  // A second check object is needed here, since the first would be refused for its earlier use and
  // not for the licence text.
  InstallDirectoryCheck partial;
  EXPECT_FALSE(CheckInstallDirectory(partial, refused.executable, true, false));
  EXPECT_FALSE(partial.held.empty());  // kept for the owner to release
}

TEST(IsFixedAclVolume, NeedsASafePathOnALocalFileSystem) {
  const platform::TempRoot root;
  // Holds only where the temporary folder lies on a file system that the function accepts, so the
  // place where the tests run matters.
  EXPECT_TRUE(IsFixedAclVolume(root.path().native()));
  EXPECT_FALSE(IsFixedAclVolume((root.path() / "a/../b").native()));
  // An existing path, but on the kernel's process file system, which is not a local disk.
  EXPECT_FALSE(IsFixedAclVolume("/proc/self"));
  EXPECT_FALSE(IsFixedAclVolume((root.path() / "missing").native()));
}

}  // namespace
}  // namespace kivovpn::runtime
