/*
 * Checks the log that formats each recorded event, keeps the recent lines in memory, tells
 * observers and lets a writer append to a file. Record only hands a line over, so the tests call
 * Flush before they read the file. A stepping clock makes the time stamps predictable, and a
 * temporary root holds the files. The last test covers the static DiagnosticLog front, which
 * passes events to whichever log is installed at the moment.
 */
#include "app/runtime/trace_log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/runtime/diagnostic_log.h"
#include "app/runtime/failure.h"
#include "app/runtime/testing/scoped_trace_log.h"
#include "windows/runner/platform/core/testing/temp_root.h"

namespace kivovpn::app {
namespace {

namespace fs = std::filesystem;

// 2026-03-04T08:15:02.417Z; every call a millisecond later.
class SteppingClock final : public Clock {
 public:
  // The first call gives .417 and the second .418, so expected lines can be spelled out in full.
  // One more reading of the clock per line would shift the later stamps. The counter is mutable
  // because the method is const.
  int64_t UtcMicroseconds() const override { return 1'772'612'102'417'000 + 1000 * calls_++; }
  int64_t MonotonicMilliseconds() const override { return 0; }

 private:
  mutable std::atomic<int64_t> calls_{0};
};

std::string ReadFile(const fs::path& path) {
  // Binary mode keeps CR LF as it is on each platform. A file that is not there reads as an empty
  // string.
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

void WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << bytes;
}

// The lines of a CR LF file, each checked to end with CR LF.
std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find("\r\n", start);
    if (end == std::string::npos) {
      // Notes a failure without ending the test, so the break is needed: with no line end found
      // there is no next start.
      ADD_FAILURE() << "a line without CR LF: " << text.substr(start);
      break;
    }
    lines.push_back(text.substr(start, end - start));
    // Steps over CR and LF. For "a\r\nb\r\n" the starts are 0, 3 and 6; 6 is the size, so the loop
    // ends with two lines.
    start = end + 2;
  }
  return lines;
}

// Cuts out the event name; the line must contain " event=", which is seven characters long. The
// search for the closing space starts one past the leading one. If the event is the last element
// that search yields npos, the length becomes huge, and substr stops at the end of the line.
std::string EventOf(const std::string& line) {
  const size_t at = line.find(" event=");
  return line.substr(at + 7, line.find(' ', at + 1) - at - 7);
}

class TraceLogTest : public ::testing::Test {
 protected:
  // Below folders that do not exist yet: the writer makes them.
  fs::path Folder() const { return root_.path() / "home/1000/.local/share/KivoVPN"; }
  fs::path File() const { return Folder() / "diagnostic.log"; }

  // The logs under test are locals of the test bodies, so they are destroyed before this folder
  // and the clock they refer to.
  platform::TempRoot root_;
  SteppingClock clock_;
};

TEST_F(TraceLogTest, WritesEachLineWithCrLfIntoAnOwnerOnlyFolder) {
  TraceLog log(clock_, File());
  log.Record("startup", "begin", {.stage = "initialize"});
  // The capital letter turns the area into "redacted", and an attempt of 0 is below its range and
  // left out; the rest of the line is still written.
  log.Record("Startup", "end", {.duration_ms = 12, .attempt = 0});
  log.Flush();
  const std::string expected =
      "2026-03-04T08:15:02.417Z area=startup event=begin stage=initialize\r\n"
      "2026-03-04T08:15:02.418Z area=redacted event=end duration_ms=12\r\n";
  EXPECT_EQ(ReadFile(File()), expected);
  // The lines in memory carry no CR LF; that is added for the file alone.
  EXPECT_EQ(log.RecentLines(),
            (std::vector<std::string>{
                "2026-03-04T08:15:02.417Z area=startup event=begin stage=initialize",
                "2026-03-04T08:15:02.418Z area=redacted event=end duration_ms=12"}));
  EXPECT_EQ(fs::status(Folder()).permissions(), fs::perms::owner_all);
  EXPECT_EQ(log.FilePath(), File());
}

TEST_F(TraceLogTest, KeepsTheLast256WaitingLinesAndTheLast1024RecentLines) {
  struct Case {
    int recorded;
    int recent;   // the ring keeps the last ones
    int written;  // what waited for the writer, the last ones
  };
  // With 300 lines the recent ones start at line0 and the file at line44 (300 - 256). With 1100
  // they start at line76 (1100 - 1024) and line844 (1100 - 256).
  constexpr Case kCases[] = {{300, 300, 256}, {1100, 1024, 256}};
  for (const Case& c : kCases) {
    // Both cases use the same path, and lines left by the first would be counted in the second.
    fs::remove_all(Folder());
    TraceLog log(clock_, File());
    {
      // Keeps the writer from taking lines, so they pile up past the limit of the queue. The inner
      // block ends the hold before Flush is called.
      const TraceLog::WriterHold hold(log);
      for (int i = 0; i < c.recorded; ++i) log.Record("load", "line" + std::to_string(i));
    }
    log.Flush();
    const std::vector<std::string> recent = log.RecentLines();
    ASSERT_EQ(recent.size(), static_cast<size_t>(c.recent)) << c.recorded;
    EXPECT_EQ(EventOf(recent.front()), "line" + std::to_string(c.recorded - c.recent));
    EXPECT_EQ(EventOf(recent.back()), "line" + std::to_string(c.recorded - 1));
    const std::vector<std::string> written = LinesOf(ReadFile(File()));
    ASSERT_EQ(written.size(), static_cast<size_t>(c.written)) << c.recorded;
    EXPECT_EQ(EventOf(written.front()), "line" + std::to_string(c.recorded - c.written));
    EXPECT_EQ(written.back(), recent.back());
  }
}

TEST_F(TraceLogTest, RotatesAFileOfOneMebibyteBeforeTheNextBatch) {
  struct Case {
    uint64_t size;
    bool rotated;
  };
  // One mebibyte is 1,048,576 bytes. The size is judged before the write: at one byte less the
  // line is still appended, although the file then exceeds the limit.
  constexpr Case kCases[] = {{1'048'575, false}, {1'048'576, true}};
  for (const Case& c : kCases) {
    fs::create_directories(Folder());
    const std::string old_log(c.size, 'x');
    const std::string older_previous = "older generation\r\n";
    WriteFile(File(), old_log);
    fs::path previous = File();
    // += extends the file name to diagnostic.log.previous; /= would name an entry inside a folder
    // instead.
    previous += ".previous";
    WriteFile(previous, older_previous);

    TraceLog log(clock_, File());
    log.Record("rotation", "probe");
    log.Flush();
    const std::string line = log.RecentLines().back() + "\r\n";
    if (c.rotated) {
      // The old log has taken the place of the older generation, so one earlier file is kept under
      // this name.
      EXPECT_EQ(ReadFile(previous), old_log);
      EXPECT_EQ(ReadFile(File()), line);
    } else {
      EXPECT_EQ(ReadFile(previous), older_previous);
      EXPECT_EQ(ReadFile(File()), old_log + line);
    }
  }
}

// Root writes through every mode bit, so the folder is made impossible instead: a plain file
// stands where it should be.
TEST_F(TraceLogTest, AnUnwritableFolderLosesTheBatchOnlyAndTheNextBatchIsTriedAgain) {
  fs::create_directories(Folder().parent_path());
  WriteFile(Folder(), "not a folder");
  TraceLog log(clock_, File());
  std::vector<std::string> observed;
  const auto stop = log.Observe(
      [&](std::string_view, std::string_view event, auto) { observed.emplace_back(event); });
  log.Record("storage", "lost");
  log.Flush();
  EXPECT_EQ(observed, std::vector<std::string>{"lost"});
  // The event reached memory and the observer although the file could not be written.
  ASSERT_EQ(log.RecentLines().size(), 1u);
  EXPECT_EQ(ReadFile(Folder()), "not a folder");

  // With the plain file gone, the writer can create the folder for the next batch.
  fs::remove(Folder());
  log.Record("storage", "kept");
  log.Flush();
  const std::vector<std::string> written = LinesOf(ReadFile(File()));
  // Just the new line: the lost batch is not kept for another try.
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(EventOf(written[0]), "kept");
  EXPECT_EQ(observed, (std::vector<std::string>{"lost", "kept"}));
  // The observer refers to `observed`, which is destroyed before the log, so it is taken off
  // first.
  stop();
}

TEST_F(TraceLogTest, ObserversSeeSanitisedEventsAndAThrowingOneStopsNothing) {
  TraceLog log(clock_);
  std::vector<std::string> first;
  std::vector<std::string> last;
  const auto record_into = [](std::vector<std::string>& seen) {
    // Held by shared pointer so that the same observer object can be registered twice. It refers
    // to the caller's vector, which has to outlive the registration.
    return std::make_shared<const TraceObserver>([&seen](std::string_view area,
                                                         std::string_view event,
                                                         std::optional<std::string_view> code) {
      seen.push_back(std::string(area) + "/" + std::string(event) + "/" +
                     std::string(code.value_or("-")));
    });
  };
  const auto first_observer = record_into(first);
  const auto stop_first = log.Observe(first_observer);
  log.Observe(first_observer);  // the same observer again: still one registration
  const auto stop_thrower = log.Observe([](std::string_view, std::string_view, auto) -> void {
    throw std::runtime_error("observer failed");
  });
  // Registered after the thrower, to show that its exception does not keep the event from an
  // observer added later.
  const auto stop_last = log.Observe(record_into(last));

  log.Record("Api", "failed", {.code = "network_error"});
  log.Record("api", "done");
  // The observer gets the area as it is written in the line, already redacted. A dash stands for
  // an event without a code.
  EXPECT_EQ(first, (std::vector<std::string>{"redacted/failed/network_error", "api/done/-"}));
  EXPECT_EQ(last, first);
  EXPECT_EQ(log.RecentLines().size(), 2u);

  // A single stop is enough although this observer was passed to Observe twice.
  stop_first();
  stop_thrower();
  log.Record("api", "after");
  EXPECT_EQ(first.size(), 2u);
  EXPECT_EQ(last.back(), "api/after/-");
  stop_last();
}

TEST(DiagnosticLog, RecordsThroughTheInstalledLogAndGivesThePreviousOneBack) {
  SteppingClock clock;
  ScopedTraceLog outer(clock);
  {
    ScopedTraceLog inner(clock);
    // The inner scope has replaced the outer log, and the static calls below must land in it.
    EXPECT_EQ(&DiagnosticLog::Instance(), &inner.log());
    EXPECT_EQ(DiagnosticLog::FilePath(), std::nullopt);
    DiagnosticLog::Record("startup", "begin", {.stage = "initialize"});
    // The exception supplies the code and the error kind: a FormatError becomes invalid_response
    // and format. The request id comes from the fields passed along.
    DiagnosticLog::RecordFailure("runtime", std::make_exception_ptr(FormatError("bad reply")),
                                 "detached_failed", {.request_id = 3});
    EXPECT_EQ(DiagnosticLog::RecentLines(),
              (std::vector<std::string>{
                  "2026-03-04T08:15:02.417Z area=startup event=begin stage=initialize",
                  "2026-03-04T08:15:02.418Z area=runtime event=detached_failed "
                  "code=invalid_response request_id=3 error_kind=format"}));
  }
  EXPECT_EQ(&DiagnosticLog::Instance(), &outer.log());
  // Nothing recorded during the inner scope leaked into the outer log.
  EXPECT_TRUE(outer.log().RecentLines().empty());
}

}  // namespace
}  // namespace kivovpn::app
