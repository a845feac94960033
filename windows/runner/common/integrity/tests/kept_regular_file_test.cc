/*
 * Exercises an object that keeps one checked file open between calls and has to notice when the
 * path comes to name something else. The tests build a temporary opt/app/prog tree, open prog,
 * change the tree in the two table-driven tests, and ask again, judging the answer by inode and
 * handle. In those two tests the file is opened twice before the change, so that the change meets
 * a hold already in use.
 */
#include "windows/runner/common/integrity/kept_regular_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "windows/runner/platform/core/testing/temp_root.h"

namespace kivovpn::integrity {
namespace {

namespace fs = std::filesystem;

// The paths and the temporary root are initialised before the constructor body runs, in the order
// they are declared, so root has to stay first and prog last.
struct Layout {
  Layout() {
    fs::create_directories(app);
    std::ofstream(prog) << "program";
  }
  platform::TempRoot root;
  const fs::path opt = root.path() / "opt";
  const fs::path app = opt / "app";
  const fs::path prog = app / "prog";
};

// Gives 0 when the open was refused or its status cannot be read, so a failed open does not pass
// for the inode that stat reports.
uint64_t InodeOf(const OpenedFile* file) {
  platform::HeldFileStatus status;
  return file != nullptr && file->file().Status(status) ? status.inode : 0;
}

TEST(KeptRegularFile, KeepsTheSameOpenWhileNothingChanged) {
  const Layout l;
  KeptRegularFile kept;
  const OpenedFile* first = kept.Open(l.prog);
  ASSERT_NE(first, nullptr);
  // The number is copied out so that the later comparisons do not depend on what first points to
  // after further calls.
  const int handle = first->file().Handle();
  for (int use = 0; use < 3; ++use) {
    const OpenedFile* again = kept.Open(l.prog);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->file().Handle(), handle);
    EXPECT_EQ(again->path(), l.prog);
  }
}

// Each change leaves the path naming another object, or one a fresh open refuses; the kept open
// must follow, whether its stamps had settled or not.
TEST(KeptRegularFile, FollowsEveryChangeOfWhatThePathNames) {
  struct Case {
    const char* name;
    std::function<void(const Layout&)> change;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"file replaced",
       [](const Layout& l) {
         // Written beside the program and renamed over it, so the path passes to the new file in
         // one step while the old inode lives on through the held open.
         std::ofstream(l.app / "new") << "another program";
         fs::rename(l.app / "new", l.prog);
       },
       false},
      {"folder above replaced",
       [](const Layout& l) {
         // Moving the folder does not touch the program's own inode, so a look at the file alone
         // would miss this change. The path then leads to a new file in a new folder.
         fs::rename(l.app, l.opt / "old");
         fs::create_directories(l.app);
         std::ofstream(l.prog) << "another program";
       },
       false},
      {"folder above made a link",
       [](const Layout& l) {
         // The path still reaches the very same file, now through a link. It is refused for the
         // way it gets there, not for the file's content.
         fs::rename(l.app, l.opt / "old");
         fs::create_directory_symlink(l.opt / "old", l.app);
       },
       true},
      {"second link to the file",
       [](const Layout& l) { fs::create_hard_link(l.prog, l.app / "twin"); },
       true},
      {"file emptied", [](const Layout& l) { std::ofstream(l.prog, std::ios::trunc); }, true},
  };
  // The first round makes its changes soon after the opens, the second only after a pause, so each
  // change is tried against both fresh and settled stamps.
  for (const bool settled : {false, true}) {
    // All five trees are opened before the pause, so one sleep of 2.1 seconds serves the whole
    // round instead of one for each case.
    std::vector<std::unique_ptr<Layout>> layouts;
    std::vector<std::unique_ptr<KeptRegularFile>> kept;
    std::vector<uint64_t> before;
    for (size_t i = 0; i < cases.size(); ++i) {
      layouts.push_back(std::make_unique<Layout>());
      kept.push_back(std::make_unique<KeptRegularFile>());
      ASSERT_NE(kept[i]->Open(layouts[i]->prog), nullptr) << cases[i].name;
      before.push_back(InodeOf(kept[i]->Open(layouts[i]->prog)));  // its entries looked at once
    }
    // Past the settle time the stamps alone vouch for what is held.
    if (settled) std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    for (size_t i = 0; i < cases.size(); ++i) {
      const Layout& l = *layouts[i];
      // The hold must still answer with the same inode right before the change, or a difference
      // seen afterwards would prove nothing.
      ASSERT_EQ(InodeOf(kept[i]->Open(l.prog)), before[i]) << cases[i].name;
      cases[i].change(l);
      const OpenedFile* after = kept[i]->Open(l.prog);
      const std::string label = std::string(cases[i].name) + (settled ? ", settled" : "");
      if (cases[i].refused) {
        EXPECT_EQ(after, nullptr) << label;
        continue;
      }
      // Asks the system directly which inode the path now names, giving an expected value that
      // does not come from the object under test.
      struct stat named {};
      ASSERT_EQ(::stat(l.prog.c_str(), &named), 0) << label;
      EXPECT_EQ(InodeOf(after), static_cast<uint64_t>(named.st_ino)) << label;
      // The replacement was created while the old file still existed, so the two cannot share an
      // inode number.
      EXPECT_NE(InodeOf(after), before[i]) << label;
    }
  }
}

// A process's image vouches for the held file only while it is that file, unchanged since its
// stamp settled; anything else is opened and checked as Open does.
TEST(KeptRegularFile, ARunningImageVouchesOnlyForTheUnchangedHeldFile) {
  struct Case {
    const char* name;
    std::function<void(const Layout&)> change;
    bool runs_held;  // the process runs the held file, else what the path names after the change
    bool refused;
  };
  const std::vector<Case> cases = {
      {"nothing changed", [](const Layout&) {}, true, false},
      {"file replaced, the new one runs",
       [](const Layout& l) {
         std::ofstream(l.app / "new") << "another program";
         fs::rename(l.app / "new", l.prog);
       },
       false, false},
      {"file replaced, the old one runs",
       [](const Layout& l) {
         std::ofstream(l.app / "new") << "another program";
         fs::rename(l.app / "new", l.prog);
       },
       true, true},
      {"held file emptied", [](const Layout& l) { std::ofstream(l.prog, std::ios::trunc); }, true,
       true},
      {"second link to the held file",
       [](const Layout& l) { fs::create_hard_link(l.prog, l.app / "twin"); }, true, true},
  };
  // Every stamp is old enough to have settled.
  const auto later = [] { return std::chrono::system_clock::now() + std::chrono::hours(1); };
  for (const Case& c : cases) {
    const Layout l;
    KeptRegularFile kept(later);
    ASSERT_NE(kept.Open(l.prog), nullptr) << c.name;
    const OpenedFile* held = kept.Open(l.prog);  // its entries looked at once, its stamps settled
    // Device and inode are saved before the change and passed in later, so a row can present the
    // old file's identity after the path has moved on.
    platform::HeldFileStatus before;
    ASSERT_TRUE(held != nullptr && held->file().Status(before)) << c.name;
    const int handle = held->file().Handle();
    c.change(l);
    struct stat named {};
    ASSERT_EQ(::stat(l.prog.c_str(), &named), 0) << c.name;
    // Picks the identity the process is said to run. With the file replaced and the old one
    // running, this is the saved inode while the path names another, and the call must give null.
    // With the new one running, both agree and the new file is opened.
    const uint64_t device = c.runs_held ? before.device : static_cast<uint64_t>(named.st_dev);
    const uint64_t inode = c.runs_held ? before.inode : static_cast<uint64_t>(named.st_ino);
    const OpenedFile* after = kept.OpenRunning(l.prog, device, inode);
    if (c.refused) {
      EXPECT_EQ(after, nullptr) << c.name;
      continue;
    }
    ASSERT_NE(after, nullptr) << c.name;
    EXPECT_EQ(InodeOf(after), static_cast<uint64_t>(named.st_ino)) << c.name;
    if (c.runs_held) {
      // Reached only by the unchanged row: the same handle shows that the held open itself was
      // returned.
      EXPECT_EQ(after->file().Handle(), handle) << c.name;
    }
  }
}

}  // namespace
}  // namespace kivovpn::integrity
