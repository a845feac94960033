/*
 * Opens real files and folders as held handles and checks which are refused, with what reason and
 * what last error. Most tests start from a fresh Layout, change one thing about it, and then open
 * or hold a path. The later ones move or rewrite objects that are already open, to show that a
 * handle follows the object and not the name it was opened by. Changing owners requires root.
 */
#include "windows/runner/platform/files/held_file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "windows/runner/platform/core/last_error.h"
#include "windows/runner/platform/core/testing/temp_root.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/files/posix_acl_linux.h"

namespace kivovpn::platform {
namespace {

namespace fs = std::filesystem;

// The mode is set after writing, so the umask has no say in it. Writing to an existing file
// truncates it in place, so handles already open on it see the new content.
void WriteFile(const fs::path& path, std::string_view content, fs::perms mode = fs::perms(0644)) {
  std::ofstream(path, std::ios::binary) << content;
  fs::permissions(path, mode);
}

// Only the last folder gets exactly this mode. Parents made on the way keep what the umask leaves
// of 0777, for example 0755 under 022.
void MakeFolder(const fs::path& path, fs::perms mode = fs::perms(0755)) {
  fs::create_directories(path);
  fs::permissions(path, mode);
}

// Changes the owner through a held handle and sets the mode in the same call; the group becomes 0.
void ChangeOwner(const fs::path& path, HeldKind kind, uint32_t uid, uint32_t mode) {
  const HeldFile held = HeldFile::Open(path, kind);
  ASSERT_TRUE(held.IsOpen()) << path;
  ASSERT_EQ(SetProtectedSecurity(held.Handle(), uid, 0, mode), kErrorSuccess);
}

// Replaces the access ACL, the one that governs the object itself and not what its children
// inherit.
void SetAcl(const fs::path& path, HeldKind kind, const std::vector<PosixAclEntry>& entries) {
  const HeldFile held = HeldFile::Open(path, kind);
  ASSERT_TRUE(held.IsOpen()) << path;
  ASSERT_EQ(WritePosixAcl(held.Handle(), PosixAclKind::kAccess, entries), kErrorSuccess);
}

// <root>/opt (0755) /app (0755) /prog (0644), all root's: the trusted layout every case alters.
struct Layout {
  // The paths are ready by the time this body runs: members are initialized in the order declared,
  // each from the one before. The content is 13 bytes long, a length the read test counts on.
  Layout() {
    MakeFolder(app);
    WriteFile(prog, "program bytes");
  }
  TempRoot root;
  const fs::path opt = root.path() / "opt";
  const fs::path app = opt / "app";
  const fs::path prog = app / "prog";
};

TEST(HeldFile, VerdictsOnRealFixtures) {
  // Three kinds of request: the object itself as a file that may have only one name, a folder on
  // the way to it, and the folder itself.
  constexpr HoldRequest kFile{
      .kind = HeldKind::kRegularFile, .single_link = true, .check_trust = true};
  constexpr HoldRequest kAncestor{
      .kind = HeldKind::kDirectory, .check_trust = true, .ancestor_only = true};
  constexpr HoldRequest kFolder{.kind = HeldKind::kDirectory, .check_trust = true};
  const PosixAclEntry owner{PosixAclTag::kUserObj, 7, kAclUndefinedId};
  const PosixAclEntry group{PosixAclTag::kGroupObj, 5, kAclUndefinedId};
  const PosixAclEntry other{PosixAclTag::kOther, 5, kAclUndefinedId};
  // The mask caps named users and groups. An entry of 6 stays 6 under a mask of 7, but drops to 6
  // & 5 = 4 under a mask of 5, which leaves reading only.
  const PosixAclEntry mask_rwx{PosixAclTag::kMask, 7, kAclUndefinedId};
  const PosixAclEntry mask_rx{PosixAclTag::kMask, 5, kAclUndefinedId};
  struct Case {
    const char* name;
    std::function<void(const Layout&)> arrange;
    std::string path;  // below the root
    HoldRequest request;
    HoldFailure expected;
  };
  // Most cases break one rule and expect the failure that names it. Sticky 01777 passes for an
  // ancestor, since others can't rename or remove entries they don't own there, but fails for the
  // folder itself, where they could still add new ones. The doubled separator leads to the right
  // file and is refused for its spelling alone.
  const Case cases[] = {
      {"trusted file", [](auto&) {}, "opt/app/prog", kFile, HoldFailure::kNone},
      {"trusted folder", [](auto&) {}, "opt/app", kFolder, HoldFailure::kNone},
      {"file is a symbolic link", [](auto& l) { fs::create_symlink(l.prog, l.app / "alias"); },
       "opt/app/alias", kFile, HoldFailure::kLink},
      {"folder on the way is a symbolic link",
       [](auto& l) { fs::create_directory_symlink(l.app, l.opt / "current"); }, "opt/current/prog",
       kFile, HoldFailure::kLink},
      {"second hard link", [](auto& l) { fs::create_hard_link(l.prog, l.opt / "copy"); },
       "opt/app/prog", kFile, HoldFailure::kLinkCount},
      {"folder asked as file", [](auto&) {}, "opt/app", kFile, HoldFailure::kType},
      {"doubled separator", [](auto&) {}, "opt/app//prog", kFile, HoldFailure::kFinalPath},
      {"group-writable file", [](auto& l) { fs::permissions(l.prog, fs::perms(0664)); },
       "opt/app/prog", kFile, HoldFailure::kAcl},
      {"file owned by uid 1234",
       [](auto& l) { ChangeOwner(l.prog, HeldKind::kRegularFile, 1234, 0644); }, "opt/app/prog",
       kFile, HoldFailure::kOwner},
      {"folder owned by uid 1234",
       [](auto& l) { ChangeOwner(l.opt, HeldKind::kDirectory, 1234, 0755); }, "opt", kAncestor,
       HoldFailure::kOwner},
      {"others-writable ancestor", [](auto& l) { fs::permissions(l.opt, fs::perms(0757)); }, "opt",
       kAncestor, HoldFailure::kAcl},
      {"others-writable ancestor with sticky bit",
       [](auto& l) { fs::permissions(l.opt, fs::perms(01777)); }, "opt", kAncestor,
       HoldFailure::kNone},
      {"sticky bit does not excuse the folder itself",
       [](auto& l) { fs::permissions(l.app, fs::perms(01777)); }, "opt/app", kFolder,
       HoldFailure::kAcl},
      {"ACL grants write to uid 1234",
       [&](auto& l) {
         // 6 & 7 = 6 keeps the write bit for uid 1234, so the file is refused.
         SetAcl(l.prog, HeldKind::kRegularFile,
                {owner, {PosixAclTag::kUser, 6, 1234}, group, mask_rwx, other});
       },
       "opt/app/prog", kFile, HoldFailure::kAcl},
      {"ACL grants write to gid 1234 on a folder",
       [&](auto& l) {
         SetAcl(l.app, HeldKind::kDirectory,
                {owner, group, {PosixAclTag::kGroup, 7, 1234}, mask_rwx, other});
       },
       "opt/app", kFolder, HoldFailure::kAcl},
      {"ACL grants write to root only",
       [&](auto& l) {
         // With an ACL present, the group bits of the mode show the mask, so the file looks
         // group-writable. It still passes, because the only extra writer is root.
         SetAcl(l.prog, HeldKind::kRegularFile,
                {owner, {PosixAclTag::kUser, 6, 0}, group, mask_rwx, other});
       },
       "opt/app/prog", kFile, HoldFailure::kNone},
      {"ACL write masked away",
       [&](auto& l) {
         // The same entry for uid 1234 as in the refused case, but 6 & 5 = 4 leaves no write bit,
         // so the effective right decides and not the entry as written.
         SetAcl(l.prog, HeldKind::kRegularFile,
                {owner, {PosixAclTag::kUser, 6, 1234}, group, mask_rx, other});
       },
       "opt/app/prog", kFile, HoldFailure::kNone},
  };
  for (const Case& c : cases) {
    // Built anew for each case, because arrange changes owners, modes and links that would spoil
    // the next one.
    const Layout layout;
    c.arrange(layout);
    // No case expects kOpen, so a Hold that never writes its result fails the comparison.
    HoldFailure failure = HoldFailure::kOpen;
    const HeldFile held =
        HeldFile::Hold(layout.root.path().native() + "/" + c.path, c.request, &failure);
    EXPECT_EQ(failure, c.expected) << c.name << ": got " << HoldFailureName(failure);
    EXPECT_EQ(held.IsOpen(), c.expected == HoldFailure::kNone) << c.name;
    if (c.expected != HoldFailure::kNone) {
      // The last error is the same for every refusal here; only the HoldFailure value tells the
      // reasons apart.
      EXPECT_EQ(GetLastError(), kErrorAccessDenied) << c.name;
    }
  }
}

TEST(HeldFile, OpenFailuresCarryTheirCodes) {
  const Layout l;
  const fs::path& app_ = l.app;
  const fs::path& prog_ = l.prog;
  struct Case {
    fs::path path;
    uint32_t error;
  };
  // A last name that doesn't exist gives kErrorFileNotFound; a folder on the way that is absent or
  // is a file gives kErrorPathNotFound. Relative paths, dots and a trailing slash are refused as
  // spelling, even where they would lead to the existing prog.
  const Case cases[] = {
      {app_ / "missing", kErrorFileNotFound},
      {app_ / "missing/prog", kErrorPathNotFound},
      {prog_ / "below-a-file", kErrorPathNotFound},
      {app_ / "../app/prog", kErrorInvalidName},
      {app_ / "./prog", kErrorInvalidName},
      {"opt/app/prog", kErrorInvalidName},
      {fs::path(prog_.native() + "/"), kErrorInvalidName},
  };
  for (const Case& c : cases) {
    // Starts as kNone, so the check below proves that the failing open wrote kOpen.
    HoldFailure failure = HoldFailure::kNone;
    EXPECT_FALSE(HeldFile::Open(c.path, HeldKind::kRegularFile, &failure).IsOpen()) << c.path;
    EXPECT_EQ(failure, HoldFailure::kOpen) << c.path;
    EXPECT_EQ(GetLastError(), c.error) << c.path;
  }
}

TEST(HeldFile, OpenInReachesOneEntryOfTheHeldFolder) {
  const Layout l;
  fs::create_directory(l.root.path() / "elsewhere");
  // The link holds the full path of "elsewhere", so it still leads there after its own folder is
  // moved.
  fs::create_directory_symlink(l.root.path() / "elsewhere", l.app / "link");
  const HeldFile app = HeldFile::Open(l.app, HeldKind::kDirectory);
  ASSERT_TRUE(app.IsOpen());
  // The held folder moved: its entries are still reached through it, not through the old path.
  fs::rename(l.app, l.opt / "moved");
  const HeldFile prog = HeldFile::OpenIn(app, "prog", HeldKind::kRegularFile);
  ASSERT_TRUE(prog.IsOpen());
  // The path found is the present one, under "moved", though app was opened by its old path.
  EXPECT_TRUE(prog.FinalPathMatches(l.opt / "moved/prog"));

  struct Case {
    const char* name;
    HeldKind kind;
    HoldFailure failure;
    uint32_t error;
  };
  // "link/x" gives the invalid name error and not the not-found one, although no x exists: the
  // separator is refused whatever lies behind it. "link" and "prog" do exist, so their failures
  // name the kind of object met.
  const Case cases[] = {
      {"link", HeldKind::kDirectory, HoldFailure::kLink, kErrorAccessDenied},
      {"prog", HeldKind::kDirectory, HoldFailure::kType, kErrorAccessDenied},
      {"missing", HeldKind::kRegularFile, HoldFailure::kOpen, kErrorFileNotFound},
      {"..", HeldKind::kDirectory, HoldFailure::kOpen, kErrorInvalidName},
      {"", HeldKind::kDirectory, HoldFailure::kOpen, kErrorInvalidName},
      {"link/x", HeldKind::kRegularFile, HoldFailure::kOpen, kErrorInvalidName},
  };
  for (const Case& c : cases) {
    HoldFailure failure = HoldFailure::kNone;
    EXPECT_FALSE(HeldFile::OpenIn(app, c.name, c.kind, &failure).IsOpen()) << c.name;
    EXPECT_EQ(failure, c.failure) << c.name;
    EXPECT_EQ(GetLastError(), c.error) << c.name;
  }
}

TEST(HeldFile, EntryPathReachesTheHeldFolderAfterItMoved) {
  const Layout l;
  const HeldFile app = HeldFile::Open(l.app, HeldKind::kDirectory);
  ASSERT_TRUE(app.IsOpen());
  // Taken before the move and used after it, so it has to lead through the held folder and not
  // repeat its old name.
  const std::optional<std::string> entry = app.EntryPath("made");
  ASSERT_TRUE(entry);
  // Another folder now stands at the old path: the entry is still made in the held one.
  fs::rename(l.app, l.opt / "moved");
  MakeFolder(l.app);
  WriteFile(*entry, "x");
  EXPECT_TRUE(fs::exists(l.opt / "moved/made"));
  EXPECT_FALSE(fs::exists(l.app / "made"));

  for (const std::string_view name : {"", ".", "..", "a/b"}) {
    EXPECT_FALSE(app.EntryPath(name)) << name;
  }
  // Only an open folder has entries: a held regular file and an empty HeldFile both give no path.
  const HeldFile prog = HeldFile::Open(l.opt / "moved/prog", HeldKind::kRegularFile);
  ASSERT_TRUE(prog.IsOpen());
  EXPECT_FALSE(prog.EntryPath("x"));
  EXPECT_FALSE(HeldFile().EntryPath("x"));
}

TEST(HeldFile, FinalPathFollowsTheObject) {
  const Layout l;
  const fs::path& opt_ = l.opt;
  const fs::path& app_ = l.app;
  const fs::path& prog_ = l.prog;
  const HeldFile folder = HeldFile::Open(app_, HeldKind::kDirectory);
  ASSERT_TRUE(folder.IsOpen());
  EXPECT_TRUE(folder.FinalPathMatches(app_));
  // A trailing slash is accepted in this comparison, though Open refuses one.
  EXPECT_TRUE(folder.FinalPathMatches(app_.native() + "/"));
  EXPECT_FALSE(folder.FinalPathMatches(opt_ / "APP"));  // names are case-sensitive

  const HeldFile file = HeldFile::Open(prog_, HeldKind::kRegularFile);
  ASSERT_TRUE(file.IsOpen());
  fs::rename(prog_, app_ / "moved");
  // The handle stays open on the same file, but the old name no longer matches it.
  EXPECT_FALSE(file.FinalPathMatches(prog_));
  EXPECT_TRUE(file.FinalPathMatches(app_ / "moved"));
  fs::remove(app_ / "moved");
  EXPECT_FALSE(file.FinalPathMatches(app_ / "moved"));  // a deleted file names no path
}

TEST(HeldFile, ReadsStayInsideTheFile) {
  const Layout l;
  const fs::path& prog_ = l.prog;
  const HeldFile file = HeldFile::Open(prog_, HeldKind::kRegularFile);
  ASSERT_TRUE(file.IsOpen());
  std::vector<uint8_t> buffer(5);
  // The text starts its last word at offset 8, and 8 + 5 = 13 is exactly the file's size, the
  // furthest a read of five can reach.
  ASSERT_TRUE(file.ReadAt(8, buffer));
  EXPECT_EQ(std::string(buffer.begin(), buffer.end()), "bytes");
  // 9 + 5 = 14 passes the end at 13, so ReadAt fails rather than fill part of the buffer. ReadSome
  // takes the same offset and returns the 13 - 9 = 4 bytes there are.
  EXPECT_FALSE(file.ReadAt(9, buffer));
  EXPECT_EQ(GetLastError(), kErrorHandleEof);
  EXPECT_EQ(file.ReadSome(9, buffer), 4u);
  // An offset this large must fail, not wrap around to a small one when the length is added.
  EXPECT_EQ(file.ReadSome(UINT64_MAX, buffer), std::nullopt);

  const HeldFileSource source(file);
  ASSERT_TRUE(source.ok());
  EXPECT_EQ(source.Size(), 13u);
  WriteFile(prog_, "program bytes and more");  // the source keeps the size it was made with
  // 10 + 5 = 15 lies past the 13 the source remembers, so it is refused although the file now has
  // 22 bytes. Bytes 8 to 12 are within both sizes and still read.
  EXPECT_FALSE(source.ReadAt(10, buffer));
  EXPECT_TRUE(source.ReadAt(8, buffer));
}

}  // namespace
}  // namespace kivovpn::platform
