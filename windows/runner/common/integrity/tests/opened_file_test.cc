/*
 * Checks opening a file by absolute path together with the folders above it: what the object then
 * holds, which paths it refuses and for what reason, and that Close makes it usable again. Each
 * test works on its own opt/app/prog tree under a temporary root, and the table rows alter that
 * tree before the open.
 */
#include "windows/runner/common/integrity/opened_file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "windows/runner/platform/core/last_error.h"
#include "windows/runner/platform/core/testing/temp_root.h"
#include "windows/runner/platform/core/win32_error.h"

namespace kivovpn::integrity {
namespace {

namespace fs = std::filesystem;
using platform::HoldFailure;

// The text "program" is 7 bytes long, which the size check in the first test relies on.
struct Layout {
  Layout() {
    fs::create_directories(app);
    std::ofstream(prog) << "program";
  }
  platform::TempRoot root;
  const fs::path app = root.path() / "opt/app";
  const fs::path prog = app / "prog";
};

// Iterating an absolute path gives the root and then each name, so /tmp/x/opt/app counts as 5. The
// open file is expected to hold one folder for each.
size_t ComponentsOf(const fs::path& folder) {
  return static_cast<size_t>(std::distance(folder.begin(), folder.end()));  // "/" counts once
}

TEST(OpenRegularFile, HoldsTheFileAndEveryFolderAboveIt) {
  const Layout l;
  OpenedFile file;
  ASSERT_TRUE(OpenRegularFile(file, l.prog, /*lock_folders=*/true));
  EXPECT_TRUE(file.IsOpen());
  EXPECT_EQ(file.path(), l.prog);
  EXPECT_EQ(file.held().size(), ComponentsOf(l.app));
  EXPECT_EQ(file.Size(), 7u);
  // The last held folder is the file's direct parent.
  EXPECT_TRUE(file.held().back().FinalPathMatches(l.app));

  // An object that holds a file refuses another open, even of the same path, until Close is
  // called.
  EXPECT_FALSE(OpenRegularFile(file, l.prog, true));  // already open
  EXPECT_EQ(platform::GetLastError(), platform::kErrorInvalidParameter);

  file.Close();
  EXPECT_FALSE(file.IsOpen());
  EXPECT_TRUE(file.held().empty());
  EXPECT_TRUE(file.path().empty());
  EXPECT_TRUE(OpenRegularFile(file, l.prog, false));  // usable again after Close
}

TEST(OpenRegularFile, RefusesWhatIsNotExactlyTheNamedFile) {
  struct Case {
    const char* name;
    // Returns the path to open, because some rows must go through a link or name something other
    // than prog.
    std::function<fs::path(const Layout&)> arrange;
    HoldFailure expected;
  };
  const Case cases[] = {
      {"empty file",
       [](auto& l) {
         fs::resize_file(l.prog, 0);
         return l.prog;
       },
       HoldFailure::kSize},
      {"one byte above 512 MiB",
       [](auto& l) {
         // Just past the limit; the last test shows that the limit itself is accepted.
         fs::resize_file(l.prog, kMaxCheckedFileSize + 1);
         return l.prog;
       },
       HoldFailure::kSize},
      {"second hard link",
       [](auto& l) {
         fs::create_hard_link(l.prog, l.app / "other");
         return l.prog;
       },
       HoldFailure::kLinkCount},
      {"the file is a symbolic link",
       [](auto& l) {
         fs::create_symlink(l.prog, l.app / "alias");
         return l.app / "alias";
       },
       HoldFailure::kLink},
      {"a folder above is a symbolic link",
       [](auto& l) {
         fs::create_directory_symlink(l.app, l.root.path() / "opt/current");
         // The path ends in a regular file and only the folder "current" is a link, so a check of
         // the last name alone would let it pass.
         return l.root.path() / "opt/current/prog";
       },
       HoldFailure::kLink},
      {"a folder", [](auto& l) { return l.app; }, HoldFailure::kType},
      {"missing", [](auto& l) { return l.app / "missing"; }, HoldFailure::kOpen},
      {"relative", [](auto&) { return fs::path("opt/app/prog"); }, HoldFailure::kOpen},
  };
  for (const Case& c : cases) {
    const Layout l;
    const fs::path path = c.arrange(l);
    OpenedFile file;
    // Starts as kNone, so a refusal that does not report its reason fails the comparison below.
    HoldFailure failure = HoldFailure::kNone;
    EXPECT_FALSE(OpenRegularFile(file, path, true, &failure)) << c.name;
    EXPECT_EQ(failure, c.expected) << c.name << ": got " << platform::HoldFailureName(failure);
    EXPECT_TRUE(file.path().empty()) << c.name;
  }
}

TEST(OpenRegularFile, AcceptsExactly512MiB) {
  const Layout l;
  fs::resize_file(l.prog, kMaxCheckedFileSize);  // sparse: no data written
  OpenedFile file;
  EXPECT_TRUE(OpenRegularFile(file, l.prog, true));
}

}  // namespace
}  // namespace kivovpn::integrity
