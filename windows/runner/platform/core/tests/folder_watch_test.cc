/*
 * Tests FolderWatch against the real inotify of the kernel, in folders under a temporary root. The
 * fixture watches two folders, and DrainAll turns the notices into comparable Seen values, so that
 * a test can state exact sequences. Further tests overflow the kernel's queue and try paths and
 * masks that Add must refuse.
 */
#include "windows/runner/platform/core/folder_watch.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "windows/runner/platform/core/testing/temp_root.h"
#include "windows/runner/platform/core/wait_handle.h"
#include "windows/runner/platform/core/win32_error.h"

namespace kivovpn::platform {
namespace {

namespace fs = std::filesystem;

constexpr uint32_t kEntries = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY;
// Changes to the watched folder itself; their notices carry an empty name.
constexpr uint32_t kSelf = IN_DELETE_SELF | IN_MOVE_SELF | IN_ATTRIB;

// A notice as the test compares it: which of the two folders, the event bits of interest, name.
struct Seen {
  // "a" or "b", or the watch number as text when it is neither, as with "-1" on overflow.
  std::string folder;
  uint32_t events;
  std::string name;
  bool operator==(const Seen&) const = default;
};

// GoogleTest finds this by its name and prints a readable notice when a comparison fails.
void PrintTo(const Seen& seen, std::ostream* out) {
  *out << seen.folder << " 0x" << std::hex << seen.events << std::dec << " \"" << seen.name << "\"";
}

class FolderWatchTest : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(a_);
    fs::create_directories(b_);
    // Starts as a failure code, so the check below proves that Create wrote success.
    uint32_t error = kErrorInvalidData;
    watch_ = FolderWatch::Create(error);
    ASSERT_NE(watch_, nullptr);
    ASSERT_EQ(error, kErrorSuccess);
    a_id_ = watch_->Add(a_, kEntries | kSelf | IN_ONLYDIR, error);
    ASSERT_GE(a_id_, 0);
    b_id_ = watch_->Add(b_, kEntries | kSelf | IN_ONLYDIR, error);
    ASSERT_GE(b_id_, 0);
    ASSERT_EQ(error, kErrorSuccess);
  }

  std::vector<Seen> DrainAll() {
    std::vector<Seen> seen;
    const uint32_t error = watch_->Drain([&](const FolderNotice& notice) {
      const std::string folder = notice.watch == a_id_   ? "a"
                                 : notice.watch == b_id_ ? "b"
                                                         : std::to_string(notice.watch);
      // The kernel adds IN_ISDIR when the subject is a folder; dropping it keeps the expected
      // values to the change alone.
      seen.push_back({folder, notice.events & ~IN_ISDIR, std::string(notice.name)});
    });
    EXPECT_EQ(error, kErrorSuccess);
    return seen;
  }

  // Declared first because a_ and b_ are built from it; being destroyed last, it removes the
  // folders after the watch is gone.
  TempRoot root_;
  const fs::path a_ = root_.path() / "a";
  const fs::path b_ = root_.path() / "b";
  std::unique_ptr<FolderWatch> watch_;
  int a_id_ = -1;
  int b_id_ = -1;
};

TEST_F(FolderWatchTest, TellsEachChangeWithItsFolderAndName) {
  struct Case {
    std::string label;
    std::function<void(const fs::path& a, const fs::path& b)> change;
    std::vector<Seen> seen;
  };
  // The cases run in order on the same folders: "new" is made, moved to "moved" and removed, while
  // "log" stays until the last case deletes it with its folder.
  const Case cases[] = {
      {"a file made",
       [](const fs::path& a, const fs::path&) { std::ofstream(a / "new"); },
       {{"a", IN_CREATE, "new"}}},
      {"a file written",
       [](const fs::path&, const fs::path& b) { std::ofstream(b / "log", std::ios::app) << "x"; },
       {{"b", IN_CREATE, "log"}, {"b", IN_MODIFY, "log"}}},
      {"a file moved across",
       [](const fs::path& a, const fs::path& b) { fs::rename(a / "new", b / "moved"); },
       {{"a", IN_MOVED_FROM, "new"}, {"b", IN_MOVED_TO, "moved"}}},
      {"a file removed",
       [](const fs::path&, const fs::path& b) { fs::remove(b / "moved"); },
       {{"b", IN_DELETE, "moved"}}},
      {"a folder's mode",
       [](const fs::path& a, const fs::path&) { fs::permissions(a, fs::perms(0700)); },
       {{"a", IN_ATTRIB, ""}}},
      // The watch ends with its folder, and says so.
      {"a folder removed",
       [](const fs::path&, const fs::path& b) { fs::remove_all(b); },
       {{"b", IN_DELETE, "log"}, {"b", IN_DELETE_SELF, ""}, {"b", IN_IGNORED, ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Nothing may be pending before the change, so a leftover notice shows up here and not in the
    // wrong case.
    EXPECT_EQ(watch_->Wait(0), kErrorTimeout);
    c.change(a_, b_);
    // The change is made on this thread and its notice is queued by the time it returns, so the
    // endless wait ends at once.
    EXPECT_EQ(watch_->Wait(kInfinite), kErrorSuccess);
    EXPECT_EQ(DrainAll(), c.seen);
  }
  // Nothing pending: nothing handed over, and the wait runs out.
  EXPECT_EQ(DrainAll(), std::vector<Seen>{});
  EXPECT_EQ(watch_->Wait(1), kErrorTimeout);
}

TEST_F(FolderWatchTest, SaysWhenItLostNotices) {
  // More notices than the kernel queues: the two files take turns, so none is merged.
  uint64_t limit = 0;
  // The limit is a setting of the machine, so it is read and not assumed.
  ASSERT_TRUE(static_cast<bool>(std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> limit));
  std::ofstream first(a_ / "first");
  std::ofstream second(a_ / "second");
  // Each round queues two notices and there are limit / 2 + 1 rounds, which always exceeds the
  // limit: 16384 gives 8193 rounds and 16386 notices.
  for (uint64_t i = 0; i <= limit / 2; ++i) {
    // The flush makes each character a write of its own, and so a notice of its own.
    first << 'x' << std::flush;
    second << 'x' << std::flush;
  }
  std::vector<Seen> seen = DrainAll();
  ASSERT_FALSE(seen.empty());
  // The overflow notice belongs to no watch, hence -1, and comes last because the kernel queues it
  // when there is no more room.
  EXPECT_EQ(seen.back(), (Seen{"-1", IN_Q_OVERFLOW, ""}));
}

TEST(FolderWatch, RefusesWhatItCannotWatch) {
  TempRoot root;
  const fs::path file = root.path() / "file";
  std::ofstream(file) << "x";
  struct Case {
    fs::path path;
    uint32_t events;
    uint32_t error;
  };
  // A missing path, a file where a folder is demanded, and an empty event mask: inotify refuses
  // them with ENOENT, ENOTDIR and EINVAL.
  const Case cases[] = {
      {root.path() / "missing", IN_CREATE, kErrorFileNotFound},
      {file, IN_CREATE | IN_ONLYDIR, kErrorPathNotFound},
      {root.path(), 0, kErrorInvalidParameter},
  };
  uint32_t error = kErrorInvalidData;
  const auto watch = FolderWatch::Create(error);
  ASSERT_NE(watch, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    // One watch serves all the cases, so a refused Add must leave it usable for the next.
    EXPECT_EQ(watch->Add(c.path, c.events, error), -1);
    EXPECT_EQ(error, c.error);
  }
}

}  // namespace
}  // namespace kivovpn::platform
