/*
 * Runs MarkPhase against a marks file in five states and checks which of them take lines.
 * KIVOVPN_ROOT points the service's folders at a temporary root; each case then sets up the file
 * from nothing, two phases are marked, and the text found is compared. The test must run as root,
 * since a file counts only when root owns it.
 */
#include "windows/runner/service/phase_marks/phase_marks.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "windows/runner/platform/core/testing/temp_root.h"

namespace kivovpn::phase_marks {
namespace {

namespace fs = std::filesystem;

std::string ReadAll(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Marks go only into a root-owned regular file nobody else may write, and never through a link.
TEST(PhaseMarks, WriteOnlyIntoTheRootOnlyFileABenchmarkMade) {
  ASSERT_EQ(::geteuid(), 0u) << "the marks file must be root's";
  const platform::TempRoot root;
  ASSERT_EQ(::setenv("KIVOVPN_ROOT", root.path().c_str(), 1), 0);
  const fs::path folder = root.paths().Run();
  fs::create_directories(folder);
  const fs::path marks = folder / kPhaseMarksFile;
  const fs::path elsewhere = root.path() / "elsewhere";

  struct Case {
    const char* name;
    std::function<void()> make;
    bool written;
  };
  const std::vector<Case> cases = {
      {"no file", [] {}, false},
      {"root-only file",
       [&] {
         std::ofstream(marks).close();
         fs::permissions(marks, fs::perms(0600));
       },
       true},
      {"file others may write",
       [&] {
         std::ofstream(marks).close();
         fs::permissions(marks, fs::perms(0666));
       },
       false},
      {"file of another owner",
       [&] {
         std::ofstream(marks).close();
         fs::permissions(marks, fs::perms(0600));
         // The mode is still 0600, so the owner alone makes the difference; root can open the file
         // all the same.
         ASSERT_EQ(::chown(marks.c_str(), 65534, 65534), 0);
       },
       false},
      {"link to a root-only file",
       [&] {
         std::ofstream(elsewhere).close();
         fs::permissions(elsewhere, fs::perms(0600));
         fs::create_symlink(elsewhere, marks);
       },
       false},
  };
  for (const Case& c : cases) {
    // Removing marks takes away the link and not its target, so elsewhere needs a removal of its
    // own.
    fs::remove(marks);
    fs::remove(elsewhere);
    c.make();
    MarkPhase("routes");
    MarkPhase("dns");
    // elsewhere exists only in the link case. Reading it there shows whether a line went through
    // the link to the target.
    const std::string text = fs::is_regular_file(elsewhere) ? ReadAll(elsewhere)
                             : fs::exists(marks)            ? ReadAll(marks)
                                                            : "";
    if (!c.written) {
      EXPECT_EQ(text, "") << c.name;
      continue;
    }
    std::istringstream lines(text);
    std::string first, second;
    long long first_time = 0, second_time = 0;
    ASSERT_TRUE(lines >> first >> first_time >> second >> second_time) << c.name << ": " << text;
    EXPECT_EQ(first, "routes");
    EXPECT_EQ(second, "dns");
    // Equal times are allowed: the marks count whole microseconds, and two calls can fall into the
    // same one.
    EXPECT_LE(first_time, second_time);
  }
  ::unsetenv("KIVOVPN_ROOT");
}

}  // namespace
}  // namespace kivovpn::phase_marks
