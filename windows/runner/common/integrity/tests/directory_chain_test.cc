/*
 * Checks how folders are held from the root down to a named folder: which owners and permissions
 * are refused, how long and in what form a path may be, and what stays held after a refusal. Each
 * case works on a new temporary layout of opt and app, changes one folder and compares both the
 * reported failure and the number of folders held.
 */
#include "windows/runner/common/integrity/directory_chain.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "windows/runner/platform/core/last_error.h"
#include "windows/runner/platform/core/testing/temp_root.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/files/posix_acl_linux.h"

namespace kivovpn::integrity {
namespace {

namespace fs = std::filesystem;
using platform::HoldFailure;

struct Layout {
  Layout() { fs::create_directories(app); }
  platform::TempRoot root;
  const fs::path opt = root.path() / "opt";
  const fs::path app = opt / "app";
};

// Counts path entries as the chain holds them, with the root directory as one: "/opt/app" gives 3.
size_t ComponentsOf(const fs::path& folder) {
  return static_cast<size_t>(std::distance(folder.begin(), folder.end()));
}

// The table changes either the upper folder or the last one, because the two follow different
// rules: the sticky bit excuses a folder above that others may write, and the same loose owner
// passes when owners are not checked.
TEST(HoldDirectoryChain, OwnerChecksOnEveryFolderFromTheRoot) {
  struct Case {
    const char* name;
    std::function<void(const Layout&)> arrange;
    bool check_owners;
    HoldFailure expected;
    int refused_depth;  // 1 when opt refuses, 2 when app refuses
  };
  const auto give_opt_to_1234 = [](const Layout& l) {
    const auto folder = platform::HeldFile::Open(l.opt, platform::HeldKind::kDirectory);
    ASSERT_EQ(platform::SetProtectedSecurity(folder.Handle(), 1234, 0, 0755), 0u);
  };
  const Case cases[] = {
      {"root-owned chain", [](auto&) {}, true, HoldFailure::kNone, 0},
      {"folder owned by uid 1234", give_opt_to_1234, true, HoldFailure::kOwner, 1},
      {"folder owned by uid 1234, owners not checked", give_opt_to_1234, false, HoldFailure::kNone,
       0},
      {"others may write above", [](auto& l) { fs::permissions(l.opt, fs::perms(0777)); }, true,
       HoldFailure::kAcl, 1},
      {"others may write above, sticky bit",
       [](auto& l) { fs::permissions(l.opt, fs::perms(01777)); }, true, HoldFailure::kNone, 0},
      {"group may write the last folder", [](auto& l) { fs::permissions(l.app, fs::perms(0775)); },
       true, HoldFailure::kAcl, 2},
  };
  for (const Case& c : cases) {
    const Layout l;
    c.arrange(l);
    std::vector<platform::HeldFile> held;
    // Starts as a failure that no case expects, so the check below also proves that success writes
    // kNone.
    HoldFailure failure = HoldFailure::kOpen;
    const bool ok = HoldDirectoryChain(l.app, held, c.check_owners, true, &failure);
    EXPECT_EQ(ok, c.expected == HoldFailure::kNone) << c.name;
    EXPECT_EQ(failure, c.expected) << c.name << ": got " << platform::HoldFailureName(failure);
    // Every folder before the refusing one stays held.
    const size_t held_before = ComponentsOf(l.root.path()) + c.refused_depth - 1;
    // With a root path of 3 entries, a refusal at opt (depth 1) leaves 3 folders held, a refusal
    // at app (depth 2) leaves 4, and success holds all 5.
    EXPECT_EQ(held.size(), ok ? ComponentsOf(l.app) : held_before) << c.name;
  }
}

TEST(HoldDirectoryChain, BoundsThePath) {
  const Layout l;
  std::vector<platform::HeldFile> held;
  // 64 entries from "/" down are allowed, 65 are refused before anything is opened.
  fs::path deep = l.root.path();
  while (ComponentsOf(deep) < 64) deep /= "d";
  // The folder of 64 entries must exist for the first call, while the 65th entry is not created,
  // as the bound has to refuse it by count alone.
  fs::create_directories(deep);
  EXPECT_TRUE(HoldDirectoryChain(deep, held, true, true));
  EXPECT_EQ(held.size(), 64u);
  held.clear();
  EXPECT_FALSE(HoldDirectoryChain(deep / "d", held, true, true));
  EXPECT_EQ(platform::GetLastError(), platform::kErrorInvalidName);
  EXPECT_TRUE(held.empty());

  // Three more refused forms: an overlong path, a relative one, and one with ".." that would lead
  // back to an existing folder.
  EXPECT_FALSE(HoldDirectoryChain("/" + std::string(30000, 'a'), held, false, false));
  EXPECT_FALSE(HoldDirectoryChain("opt/app", held, false, false));
  EXPECT_EQ(platform::GetLastError(), platform::kErrorInvalidName);
  EXPECT_FALSE(HoldDirectoryChain(l.opt / "../opt/app", held, false, false));
  // A refused call may leave folders in the list, so it is emptied before the next chain is taken.
  held.clear();

  // A trailing slash gives the path an empty last entry when it is iterated; the chain must still
  // end at app itself.
  EXPECT_TRUE(HoldDirectoryChain(l.app.native() + "/", held, true, true));
  EXPECT_TRUE(FinalPathMatches(l.app, held.back()));
}

// Unlike the chain, a single folder that is refused leaves nothing in the list. The link points to
// a folder that would pass, so the link alone is the cause.
TEST(HoldDirectory, HoldsNothingOnRefusal) {
  const Layout l;
  std::vector<platform::HeldFile> held;
  fs::create_directory_symlink(l.app, l.opt / "link");
  HoldFailure failure = HoldFailure::kNone;
  EXPECT_FALSE(HoldDirectory(l.opt / "link", held, false, true, &failure));
  EXPECT_EQ(failure, HoldFailure::kLink);
  EXPECT_TRUE(held.empty());
  EXPECT_TRUE(HoldDirectory(l.app, held, true, true));
  EXPECT_EQ(held.size(), 1u);
}

}  // namespace
}  // namespace kivovpn::integrity
