// The native log reader on real files written by the native programs' own diagnostic writer: the
// lines it keeps and discards, the last 128 events, the last 64 KiB of a long file, a line still
// being written, and a folder or file that is a link or of the wrong kind.
#include "windows/runner/client/diagnostics/native_log_reader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "windows/runner/common/native_diagnostics/native_diagnostics.h"
#include "windows/runner/platform/core/testing/temp_root.h"

namespace kivovpn::client::diagnostics {
namespace {

namespace fs = std::filesystem;
using codec::TypedValue;
using codec::TypedValueList;
using codec::TypedValueMap;
using native_diagnostics::kNativeDiagnosticLog;
using namespace std::chrono;
using namespace std::chrono_literals;

// This is the text form of the instant FixedUtcClock returns, so a record written by the writer
// and one written by hand through WriteLine carry the same stamp.
constexpr char kStamp[] = "2024-03-05T07:08:09.012Z";

// It holds the writer's time still, so that expected events can be compared whole, timestamp
// included.
class FixedUtcClock final : public native_diagnostics::UtcClock {
 public:
  native_diagnostics::UtcTime Now() const override {
    return native_diagnostics::UtcTime{sys_days{2024y / March / 5}} + 7h + 8min + 9s + 12ms;
  }
};

// The three common keys are assigned last and so replace any entry of the same name in fields; a
// caller passes just the extras, such as code.
TypedValueMap Event(std::string_view area, std::string_view event, TypedValueMap fields = {}) {
  fields.insert_or_assign("timestamp", kStamp);
  fields.insert_or_assign("area", area);
  fields.insert_or_assign("event", event);
  return fields;
}

// The key set must match the reader's reply exactly, because the tests compare whole maps. There
// is no win32_error here, unlike in Status.
TypedValueMap Section(bool truncated, int64_t discarded, TypedValueList events) {
  return TypedValueMap{{"status", "ok"},
                       {"truncated", truncated},
                       {"discarded_lines", discarded},
                       {"events", std::move(events)}};
}

// A reply for a log that could not be read still has an empty event list and zero counts, with the
// Win32 error number beside the status.
TypedValueMap Status(std::string_view status, int64_t error) {
  return TypedValueMap{{"status", status},
                       {"win32_error", error},
                       {"truncated", false},
                       {"discarded_lines", int64_t{0}},
                       {"events", TypedValueList()}};
}

class NativeLogReaderTest : public ::testing::Test {
 protected:
  // One record through the writer, as the service and the broker append theirs.
  void Write(const std::string& line) {
    // ASSERT_TRUE leaves just this helper when it fails; the test goes on with the failure
    // recorded, and the line is printed with it.
    ASSERT_TRUE(writer_.WriteNativeFile(kNativeDiagnosticLog, line + "\r\n", true)) << line;
  }
  // The inner parentheses build a std::string first; two C string pointers could not be added.
  void WriteLine(const std::string& rest) { Write(kStamp + (" " + rest)); }

  // The result refers into section, so the section must stay alive in a named variable. When the
  // list is absent, the shared empty list lets the size assertion fail instead of dereferencing
  // null.
  const TypedValueList& Events(const TypedValueMap& section) {
    static const TypedValueList kNone;
    const TypedValue* events = codec::Find(section, "events");
    return events != nullptr && events->AsList() != nullptr ? *events->AsList() : kNone;
  }
  // The event must be a map that has a code, since neither is checked. A code that is not an
  // integer, such as "unknown_error", gives -1.
  int64_t CodeOf(const TypedValue& event) {
    return codec::Find(*event.AsMap(), "code")->AsInt64().value_or(-1);
  }

  // Members are built in the order of declaration: writer_ takes the paths of root_ and the clock,
  // and log_ asks writer_ for its path, so this order must stay.
  platform::TempRoot root_;
  FixedUtcClock clock_;
  native_diagnostics::NativeDiagnostics writer_{
      root_.paths(), clock_, native_diagnostics::CallerPolicy::kOwnUserWhenNoCaller};
  fs::path log_ = writer_.NativeDiagnosticFilePath(kNativeDiagnosticLog);
};

// Nine records go in and six events come out in file order. The double space, the repeated key and
// the bare stamp make up the three discarded lines, and discarding lines for their grammar leaves
// truncated false.
TEST_F(NativeLogReaderTest, KeepsTheLinesOfTheGrammarAndCountsTheOthers) {
  writer_.AppendNativeLogLine("broker", "broker_ready", "");
  writer_.AppendNativeLogLine("wireguard", "connect_started", "1460");
  writer_.AppendNativeLogLine("protection", "filters_restore_failed", "5");
  // 4294967296 is one more than the largest 32-bit unsigned value. The event is kept, and its code
  // turns into "unknown_error", as it does for the words on the next line.
  WriteLine("area=wireguard event=connect_failed code=4294967296");
  WriteLine("area=wireguard event=connect_failed code=some_words");
  WriteLine("area=broker  event=broker_ready");                    // a double space
  WriteLine("area=broker event=broker_ready event=request_read");  // a key twice
  Write(std::string(kStamp) + " ");                                // 25 bytes: no event
  std::string longest = kStamp + std::string(" area=broker event=request_read pad=");
  // 4094 characters plus CR LF make 4096 bytes. The record is accepted, and its pad key is absent
  // from the expected event.
  longest.append(4094 - longest.size(), 'a');  // with its CR LF the longest record written
  Write(longest);

  EXPECT_EQ(CollectNativeLog(root_.paths()),
            Section(false, 3,
                    {Event("broker", "broker_ready"),
                     Event("wireguard", "connect_started", {{"code", int64_t{1460}}}),
                     Event("protection", "filters_restore_failed", {{"code", int64_t{5}}}),
                     Event("wireguard", "connect_failed", {{"code", "unknown_error"}}),
                     Event("wireguard", "connect_failed", {{"code", "unknown_error"}}),
                     Event("broker", "request_read")}));
}

// Codes 0 to 199 are written and the last 128 remain, so the first one kept is 200 - 128 = 72. The
// 72 dropped lines count as discarded, and here truncated is true.
TEST_F(NativeLogReaderTest, TwoHundredLinesLeaveTheLast128) {
  for (int line = 0; line < 200; ++line) {
    writer_.AppendNativeLogLine("broker", "request_read", std::to_string(line));
  }
  const TypedValueMap section = ReadNativeLogFile(log_);
  const TypedValueList& events = Events(section);
  ASSERT_EQ(events.size(), 128u);
  EXPECT_EQ(CodeOf(events.front()), 72);
  EXPECT_EQ(CodeOf(events.back()), 199);
  EXPECT_EQ(*codec::Find(section, "truncated"), TypedValue(true));
  EXPECT_EQ(*codec::Find(section, "discarded_lines"), TypedValue(int64_t{72}));
}

TEST_F(NativeLogReaderTest, OnlyTheLast64KiBOfALongFileAreRead) {
  // 1,000 lines of 100 bytes: 100,000 bytes, and the read starts 64 bytes into line 344.
  for (int line = 0; line < 1000; ++line) {
    const std::string code = std::to_string(10'000 + line).substr(1);  // four digits
    std::string text = kStamp + (" area=broker event=request_read code=" + code + " pad=");
    // 98 characters plus the CR LF make each record 100 bytes.
    text.append(98 - text.size(), 'a');
    Write(text);
  }
  // The expected counts below rest on this size: 100,000 - 65,536 = 34,464, which is 344 whole
  // lines and 64 bytes.
  ASSERT_EQ(fs::file_size(log_), 100'000u);
  const TypedValueMap section = ReadNativeLogFile(log_);
  const TypedValueList& events = Events(section);
  ASSERT_EQ(events.size(), 128u);
  EXPECT_EQ(CodeOf(events.front()), 872);
  EXPECT_EQ(CodeOf(events.back()), 999);
  EXPECT_EQ(*codec::Find(section, "truncated"), TypedValue(true));
  // The partial first line, and the 527 older whole lines the 128 pushed out.
  EXPECT_EQ(*codec::Find(section, "discarded_lines"), TypedValue(int64_t{528}));
}

// The last record has every key it needs but no line ending, so it is counted as discarded and not
// returned as an event.
TEST_F(NativeLogReaderTest, ALineStillBeingWrittenIsNotParsed) {
  writer_.AppendNativeLogLine("broker", "broker_ready", "");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the reader opens it.
  std::ofstream(log_, std::ios::binary | std::ios::app)
      << kStamp << " area=broker event=request_read";
  EXPECT_EQ(ReadNativeLogFile(log_), Section(false, 1, {Event("broker", "broker_ready")}));
}

// The folder elsewhere holds a valid log, so a reader that followed a link would return an "ok"
// section with one event and fail the comparison.
TEST_F(NativeLogReaderTest, LinksAndObjectsOfTheWrongKindAreRejected) {
  const fs::path folder = log_.parent_path();
  const fs::path elsewhere = root_.path() / "elsewhere";
  fs::create_directories(elsewhere);
  std::ofstream(elsewhere / "native_diagnostic.log")
      << kStamp << " area=broker event=broker_ready\r\n";

  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing; both paths come in
    // as arguments.
    void (*arrange)(const fs::path& folder, const fs::path& elsewhere);
    TypedValueMap expected;
  };
  // Win32 error 3 is a path not found, 2 a file not found and 5 access denied. A missing parent
  // therefore gives 3, while a missing last component gives 2.
  const Case cases[] = {
      {"no data folder",
       [](const fs::path& f, const fs::path&) { fs::remove_all(f.parent_path()); },
       Status("absent", 3)},
      {"no KivoVPN folder", [](const fs::path& f, const fs::path&) { fs::remove_all(f); },
       Status("absent", 2)},
      {"no log", [](const fs::path& f, const fs::path&) { fs::create_directories(f); },
       Status("absent", 2)},
      {"folder is a link",
       [](const fs::path& f, const fs::path& e) { fs::create_directory_symlink(e, f); },
       Status("rejected", 5)},
      {"folder is a file", [](const fs::path& f, const fs::path&) { std::ofstream(f) << "x"; },
       Status("rejected", 5)},
      {"log is a link",
       [](const fs::path& f, const fs::path& e) {
         fs::create_directories(f);
         // The folder is real here and just the file is a link, so this case tests the check on
         // the log itself.
         fs::create_symlink(e / "native_diagnostic.log", f / "native_diagnostic.log");
       },
       Status("rejected", 5)},
      {"log is a folder",
       [](const fs::path& f, const fs::path&) {
         fs::create_directories(f / "native_diagnostic.log");
       },
       Status("rejected", 5)},
  };
  for (const Case& c : cases) {
    // Each case starts with the parent present and the log's folder missing, so arrange can create
    // a folder, a link or a file under that name. Removing a link does not remove what it points
    // to.
    fs::remove_all(folder.parent_path());
    fs::create_directories(folder.parent_path());
    c.arrange(folder, elsewhere);
    EXPECT_EQ(ReadNativeLogFile(log_), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace kivovpn::client::diagnostics
