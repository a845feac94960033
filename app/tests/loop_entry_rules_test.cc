/*
 * Tests the loop-entry rule on snippets, on paths and then on the module's real source tree, which
 * must yield no violation. The first two tests pin the scanner and the path filter that the third
 * combines. The third reads the folder KIVOVPN_APP_SOURCE_DIR when it runs, so the sources must be
 * present on that machine.
 */
#include "app/tests/loop_entry_rules.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace kivovpn::app::testing {
namespace {

// Drops the rule's name, so a case checks where a call is refused but not under which rule.
std::vector<int> ViolationLines(std::string_view source) {
  std::vector<int> lines;
  for (const LoopEntryViolation& violation : FindLoopEntryViolations(source)) {
    lines.push_back(violation.line);
  }
  return lines;
}

struct Case {
  std::string_view source;
  std::vector<int> lines;  // of the refused calls
};

TEST(LoopEntryRules, RefusesRawTimersAndFunctorSlotsOnly) {
  const Case cases[] = {
      {"QTimer::singleShot(0, [] {});", {1}},
      {"QTimer :: singleShot(10, this, &X::Tick);", {1}},
      {"timer_.setSingleShot(true);", {}},
      {"// QTimer::singleShot(0, [] {});\n/* connect(a, &A::b, [] {}); */", {}},
      {"const char* kText = \"QTimer::singleShot(0, f)\";", {}},
      {"auto text = R\"x(connect(a, &A::b, this, [] {}))x\";", {}},
      {"int n = 1'000; char c = '('; QTimer::singleShot(n, f);", {1}},
      {"connect(a, &A::b, this, &Self::OnB);", {}},
      {"QObject::connect(a, &A::b, this, &Self::OnB, Qt::QueuedConnection);", {}},
      {"connect(&timer_, &QTimer::timeout,\n        [this] { Drive(); });", {1}},
      {"x();\nQObject::connect(a, &A::b, this, [this](int v) {\n  Use(v);\n});", {2}},
      {"connect(a, &A::b, this, follow_language);", {1}},
      {"connect(a, &A::b, this, std::bind(&Self::On, this));", {1}},
      {"connect(a, &A::b, this, [] {}, Qt::QueuedConnection);", {1}},
      {"bus_.connect(kService, kPath, kInterface, \"Changed\", this, SLOT(On(QString)));", {}},
      {"connect(a, SIGNAL(b()), this, SLOT(c()));", {}},
      // Other words and other calls are not signal connections.
      {"disconnect(a, nullptr, this, nullptr); BIO_do_connect(wake); socket.connect(host);", {}},
      {"Connect(a, &A::b, this, [] {});", {}},
  };
  // EXPECT lets the remaining cases run after a mismatch, and the source is printed to tell which
  // one failed.
  for (const Case& c : cases) EXPECT_EQ(ViolationLines(c.source), c.lines) << c.source;
}

TEST(LoopEntryRules, CoversTheProductOutsideTheLoopOwners) {
  struct Path {
    std::string_view relative;
    bool covered;
  };
  // A test folder excludes a file wherever it stands in the path, first as in testing/driver/ or
  // deeper as in core/tests/. Being in runtime/ excludes nothing by itself: loop_post.cc there is
  // covered.
  const Path paths[] = {
      {"core/app_controller.cc", true},
      {"account/curl_event_loop.cc", true},
      {"ui/theme.cc", true},
      {"runtime/qt_timer_service.cc", false},
      {"runtime/guarded_connect.h", false},
      {"entry/application_start.cc", true},
      {"entry/module_entry.cc", true},
      {"runtime/loop_post.cc", true},
      {"runtime/channel_client.cc", true},
      {"runtime/detach.cc", true},
      {"runtime/testing/virtual_timer_service.cc", false},
      {"core/tests/connection_commands_test.cc", false},
      {"core/testing/app_controller_peer.h", false},
      {"testing/driver/driver_peer.cc", false},
      {"core/bench/connect_benchmark.cc", false},
      {"core/fuzz/reply_fields_fuzzer.cc", false},
  };
  for (const Path& p : paths) {
    EXPECT_EQ(LoopEntryRuleCovers(p.relative), p.covered) << p.relative;
  }
}

// The module's own sources keep the rule: a delay goes through TimerService, a signal reaches a
// member slot or ConnectGuarded.
TEST(LoopEntryRules, TheModuleKeepsThem) {
  const std::filesystem::path root = KIVOVPN_APP_SOURCE_DIR;
  // Looks for a folder the tree must have before walking it, so a wrong root fails here and prints
  // its path.
  ASSERT_TRUE(std::filesystem::is_directory(root / "runtime")) << root;
  // Violations are gathered as text and compared once at the end, so a single run lists them all
  // with file and line.
  std::ostringstream refused;
  size_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    const std::filesystem::path& path = entry.path();
    const std::string extension = path.extension().string();
    if (!entry.is_regular_file() ||
        (extension != ".h" && extension != ".cc" && extension != ".cpp")) {
      continue;
    }
    // The rule expects paths such as runtime/loop_post.cc. With the root left on, a checkout below
    // a folder named tests would exclude every file.
    const std::filesystem::path relative = path.lexically_relative(root);
    if (!LoopEntryRuleCovers(relative)) continue;
    ++files;
    std::ifstream file(path, std::ios::binary);
    const std::string source((std::istreambuf_iterator<char>(file)), {});
    for (const LoopEntryViolation& violation : FindLoopEntryViolations(source)) {
      refused << "app/" << relative.string() << ":" << violation.line << ": " << violation.rule
              << "\n";
    }
  }
  // Without this floor, a walk that found or kept almost no files would pass for having nothing to
  // refuse.
  EXPECT_GT(files, 100u);
  EXPECT_EQ(refused.str(), "");
}

}  // namespace
}  // namespace kivovpn::app::testing
