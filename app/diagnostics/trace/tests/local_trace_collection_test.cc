/*
 * Exercises the trace collection on real files in a temporary folder: its byte, line and event
 * limits, deduplication, ordering and the choice of status. Numbered lines of exactly 100 bytes
 * let a test work out where a cut falls, and Event(n) gives the JSON text expected back for
 * Line(n). The fixture supplies the log and its .previous sibling; the last test reads them from a
 * child process under another user id.
 */
#include "app/diagnostics/trace/local_trace_collection.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "windows/runner/platform/core/testing/temp_root.h"
#include "windows/runner/platform/ipc/testing/test_child.h"

namespace kivovpn::app {
namespace {

namespace fs = std::filesystem;

// The user id conventionally given to "nobody"; the read failure test runs its child under it.
constexpr uint32_t kNobody = 65534;

// A valid line of exactly 100 bytes with its line end, naming event `n` by its count and time.
std::string Line(int n) {
  char line[128];
  std::snprintf(line, sizeof line,
                "2026-12-16T09:%02d:%02d.000Z area=network event=started count=%07d "
                "duration_ms=00000000000 attempt=1\n",
                (n / 60) % 60, n % 60, n);
  // Checked on each call because the offsets worked out in the tests hold only if a line is 100
  // bytes, line end included.
  EXPECT_EQ(std::string(line).size(), 100u);
  return line;
}

// Event `n` as the reader gives it back.
std::string Event(int n) {
  char event[160];
  // The members come back in a different order from the line's, with count last, and the
  // zero-padded numbers become plain integers: count=0000007 turns into 7.
  std::snprintf(event, sizeof event,
                R"({"timestamp":"2026-12-16T09:%02d:%02d.000Z","area":"network",)"
                R"("event":"started","duration_ms":0,"attempt":1,"count":%d})",
                (n / 60) % 60, n % 60, n);
  return event;
}

void Write(const fs::path& path, const std::string& text) {
  // Binary mode keeps CR and LF exactly as given; the temporary stream closes at the end of the
  // statement, so the file is complete before it is read.
  std::ofstream(path, std::ios::binary) << text;
}

// `count` lines, each event `filler` (one event once deduplicated).
std::string Filler(int count, int filler = 0) {
  std::string text;
  for (int i = 0; i < count; ++i) text += Line(filler);
  return text;
}

std::vector<std::string> Events(const Json& result) {
  std::vector<std::string> events;
  for (const Json& event : result.at("events")) events.push_back(event.dump());
  return events;
}

bool Has(const Json& result, int n) {
  for (const std::string& event : Events(result)) {
    if (event == Event(n)) return true;
  }
  return false;
}

class LocalTraceCollectionTest : public ::testing::Test {
 protected:
  // root_, folder_ and log_ are built from one another, so they must stay declared in this order.
  LocalTraceCollectionTest() : folder_(root_.path() / "KivoVPN"), log_(folder_ / "diagnostic.log") {
    fs::create_directory(folder_);
    previous_ = log_;
    // += appends to the file name without a separator, the same way CollectLocalTrace derives the
    // second path.
    previous_ += ".previous";
  }

  Json Collect(std::vector<std::string> recent = {}) { return CollectLocalTrace(log_, recent); }

  platform::TempRoot root_;
  fs::path folder_;
  fs::path log_;
  fs::path previous_;
};

TEST_F(LocalTraceCollectionTest, ReadsOnlyTheNewest256KiB) {
  // 300 KiB: the read starts 45,056 bytes in, inside line 450 (event 2 there, event 1 just
  // before); the last line is event 3; .previous is never reached.
  std::string log = Line(1) + Filler(449) + Line(2) + Filler(2620) + Line(3);
  ASSERT_EQ(log.size(), 307200u);
  Write(log_, log);
  Write(previous_, Line(4));
  const Json result = Collect();
  EXPECT_EQ(result.at("status"), "ok");
  EXPECT_EQ(result.at("truncated"), true);
  EXPECT_EQ(result.at("discarded_lines"), 1);  // the cut line
  // The read starts at byte 45,056, which is 56 bytes into event 2's line (45,000 to 45,099). The
  // remaining 44 bytes are dropped as a fragment, and the 2,620 filler lines after it collapse
  // into event 0.
  EXPECT_EQ(Events(result), (std::vector{Event(0), Event(3)}));
}

TEST_F(LocalTraceCollectionTest, ReadsThePreviousFilesTailWithWhatIsLeft) {
  // 200 KiB each: the log whole, then the last 57,344 bytes of .previous, which begin 56 bytes
  // into its line 1474 (event 3; event 2 just before it).
  Write(log_, Line(1) + Filler(2047));
  // The log uses up 204,800 of the 262,144 bytes, leaving 57,344. Event 3's line is the one cut,
  // so event 5's is the first whole line read.
  Write(previous_, Filler(1473) + Line(2) + Line(3) + Line(5) + Filler(571) + Line(4));
  ASSERT_EQ(fs::file_size(previous_), 204800u);
  const Json result = Collect();
  EXPECT_EQ(result.at("status"), "ok");
  EXPECT_EQ(result.at("truncated"), true);
  EXPECT_EQ(result.at("discarded_lines"), 1);
  EXPECT_EQ(Events(result), (std::vector{Event(0), Event(1), Event(4), Event(5)}));
}

TEST_F(LocalTraceCollectionTest, CountsRefusedLinesAndKeepsTheRest) {
  // 30 February is refused, while 29 February is accepted because 2024 is a leap year. The blank
  // lines made by the extra LF and CR are skipped without being counted.
  Write(log_, Line(1) + "2024-02-30T10:00:00.000Z area=network event=started\r\n" +
                  "2024-02-29T10:00:00.000Z area=network event=started\r\n\n\r" + Line(2));
  // Memory lines have no line end, hence the 99 characters. The free text is the second discarded
  // line; the empty string is not counted.
  const Json result = Collect({"not a trace line", "", Line(5).substr(0, 99)});
  EXPECT_EQ(result.at("status"), "rejected");
  EXPECT_EQ(result.at("truncated"), false);
  EXPECT_EQ(result.at("discarded_lines"), 2);
  EXPECT_EQ(Events(result),
            (std::vector<std::string>{
                R"({"timestamp":"2024-02-29T10:00:00.000Z","area":"network","event":"started"})",
                Event(1), Event(2), Event(5)}));
}

TEST_F(LocalTraceCollectionTest, OneEntryPerEventAndTheNewest1024) {
  // The same line in both files and in memory is one event.
  Write(log_, Line(7));
  Write(previous_, Line(7));
  Json result = Collect({Line(7).substr(0, 99)});
  EXPECT_EQ(Events(result), std::vector{Event(7)});
  // Duplicates are merged without counting as discarded.
  EXPECT_EQ(result.at("discarded_lines"), 0);

  // 1,500 events: the oldest 476 go.
  std::string log;
  // Written newest first, so the result must come from sorting by time and not from file order.
  // The 150,000 bytes fit the byte budget, which leaves the event cap as the only cause of
  // truncation.
  for (int n = 1500; n >= 1; --n) log += Line(n);
  Write(log_, log);
  fs::remove(previous_);
  result = Collect();
  EXPECT_EQ(result.at("status"), "ok");
  EXPECT_EQ(result.at("truncated"), true);
  EXPECT_EQ(result.at("discarded_lines"), 476);
  ASSERT_EQ(result.at("events").size(), 1024u);
  EXPECT_EQ(result.at("events").front().dump(), Event(477));
  EXPECT_EQ(result.at("events").back().dump(), Event(1500));
}

TEST_F(LocalTraceCollectionTest, KeepsTheLast1024LinesInMemory) {
  std::vector<std::string> recent;
  for (int n = 1; n <= 1030; ++n) recent.push_back(Line(n).substr(0, 99));
  const Json result = CollectLocalTrace(std::nullopt, recent);
  EXPECT_EQ(result.at("status"), "absent");  // no file, no refused line
  EXPECT_EQ(result.at("truncated"), true);
  // 1,030 lines less the 1,024 kept gives 6, cut from the front before parsing. The remaining
  // 1,024 events just fit the event cap, so nothing more is dropped.
  EXPECT_EQ(result.at("discarded_lines"), 6);
  EXPECT_EQ(result.at("events").front().dump(), Event(7));
}

TEST_F(LocalTraceCollectionTest, MissingFilesLeaveTheStatusAbsent) {
  EXPECT_EQ(Collect().dump(),
            R"({"status":"absent","truncated":false,"discarded_lines":0,"events":[]})");
  // The first call finds the folder without files, the second finds no folder at all; neither
  // changes the status, and the memory line is still collected.
  fs::remove(folder_);
  EXPECT_EQ(
      Collect({Line(1).substr(0, 99)}).dump(),
      R"({"status":"absent","truncated":false,"discarded_lines":0,"events":[)" + Event(1) + "]}");
}

TEST_F(LocalTraceCollectionTest, RefusesWhatIsNotAPlainFileInPlainFolders) {
  const fs::path elsewhere = root_.path() / "elsewhere";
  fs::create_directory(elsewhere);
  // Event 1 sits behind the links and in the file that is not UTF-8, so its presence in a result
  // would show that refused content got through.
  Write(elsewhere / "diagnostic.log", Line(1));
  const struct {
    std::string_view name;
    std::function<void()> arrange;
    fs::path log;
  } kCases[] = {
      {"log folder is a link",
       [&] { fs::create_directory_symlink(elsewhere, root_.path() / "linked"); },
       root_.path() / "linked" / "diagnostic.log"},
      {"log file is a link", [&] { fs::create_symlink(elsewhere / "diagnostic.log", log_); }, log_},
      {"a folder at the log's place", [&] { fs::create_directory(log_); }, log_},
      {"a FIFO at the log's place", [&] { ASSERT_EQ(::mkfifo(log_.c_str(), 0600), 0); }, log_},
      {"not UTF-8", [&] { Write(log_, Line(1) + "\xff\n"); }, log_},
  };
  // The previous file beside a refused log is still read.
  Write(previous_, Line(2));
  for (const auto& c : kCases) {
    // Clears the link, folder or FIFO left by the previous case. Removing a link leaves its target
    // in place.
    fs::remove_all(log_);
    c.arrange();
    const Json result = CollectLocalTrace(c.log, {});
    EXPECT_EQ(result.at("status"), "rejected") << c.name;
    EXPECT_FALSE(Has(result, 1)) << c.name;
    // Event 2 lies beside log_ only, so the case that goes through the linked folder must not find
    // it.
    EXPECT_EQ(Has(result, 2), c.log == log_) << c.name;
  }
}

TEST_F(LocalTraceCollectionTest, AFileTheUserCannotReadIsAReadFailure) {
  ASSERT_TRUE(root_.MakeUserHome(kNobody));  // lets another user pass through the root
  fs::permissions(folder_, fs::perms(0755));
  Write(log_, Line(1));
  Write(previous_, Line(2));
  const struct {
    fs::perms mode;
    uint32_t status;  // 1 ok, 2 read_failed
    uint32_t events;
  } kCases[] = {{fs::perms(0644), 1, 2}, {fs::perms(0000), 2, 1}};
  for (const auto& c : kCases) {
    fs::permissions(log_, c.mode);
    // The read happens in a child under another user id because root would ignore the file's mode
    // bits.
    auto child = platform::TestChild::Start(
        [&]() -> uint32_t {
          const Json result = CollectLocalTrace(log_, {});
          const uint32_t status = result.at("status") == "ok"            ? 1
                                  : result.at("status") == "read_failed" ? 2
                                                                         : 3;
          // Packs both results into the child's single return value: 12 means ok with two events,
          // and 21 means read_failed with only the previous file's event.
          return status * 10 + static_cast<uint32_t>(result.at("events").size());
        },
        kNobody);
    ASSERT_TRUE(child);
    EXPECT_EQ(child->Join(), c.status * 10 + c.events);
  }
}

}  // namespace
}  // namespace kivovpn::app
