/*
 * Checks the log's formatting helpers on their own, without files or a clock, by comparing exact
 * text. The field rule comes first because FormatNativeLogLine refuses a line whose fields break
 * it.
 */
#include "windows/runner/common/native_diagnostics/native_log_line.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace kivovpn::native_diagnostics {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// Adds the time of day to midnight UTC of the date; hours, minutes and seconds convert to
// milliseconds without loss.
UtcTime At(year_month_day date, milliseconds time_of_day) {
  return UtcTime{sys_days{date}} + time_of_day;
}

TEST(IsNativeLogField, AcceptsOnlyShortPlainWords) {
  struct Case {
    std::string value;
    bool accepted;
  };
  // The length limit sits between 80 and 81. The bytes c3 a9 are one UTF-8 letter outside ASCII,
  // and the last value gives its length, 5, so that the NUL and the "x" after it are part of the
  // test.
  const Case cases[] = {
      {"a", true},
      {"request_decoded", true},
      {"Az09._-", true},
      {std::string(80, 'x'), true},
      {std::string(81, 'x'), false},
      {"", false},
      {"two words", false},
      {"a/b", false},
      {"a=b", false},
      {"line\r\nx", false},
      {"tab\t", false},
      {"caf\xc3\xa9", false},
      {std::string("nul\0x", 5), false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsNativeLogField(c.value), c.accepted) << c.value;
}

TEST(FormatNativeLogTime, WritesUtcWithMilliseconds) {
  struct Case {
    UtcTime time;
    const char* text;
  };
  // The cases cover zero padding (12 ms becomes "012"), the epoch, a leap day and the last
  // millisecond of a day, which must not round up into the next.
  const Case cases[] = {
      {At(2024y / March / 5, 7h + 8min + 9s + 12ms), "2024-03-05T07:08:09.012Z"},
      {UtcTime{}, "1970-01-01T00:00:00.000Z"},
      {At(2024y / February / 29, 23h + 59min + 59s + 999ms), "2024-02-29T23:59:59.999Z"},
      {At(2026y / December / 31, 0ms), "2026-12-31T00:00:00.000Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatNativeLogTime(c.time), c.text);
}

TEST(FormatNativeLogLine, BuildsTheStandardLine) {
  const UtcTime time = At(2024y / March / 5, 7h + 8min + 9s + 12ms);
  EXPECT_EQ(FormatNativeLogLine(time, "broker", "request_decoded", ""),
            "2024-03-05T07:08:09.012Z area=broker event=request_decoded\r\n");
  EXPECT_EQ(FormatNativeLogLine(time, "runtime", "runtime_detection_failed", "1460"),
            "2024-03-05T07:08:09.012Z area=runtime event=runtime_detection_failed code=1460\r\n");
}

// An empty area or event is refused, although an empty code is allowed. The last two codes would
// otherwise add a second event field or begin a line of their own.
TEST(FormatNativeLogLine, RefusesAnInvalidField) {
  struct Case {
    std::string area, event, code;
  };
  const Case cases[] = {
      {"broker", std::string(81, 'e'), ""},
      {"bro ker", "x", ""},
      {"bro/ker", "x", ""},
      {"", "x", ""},
      {"broker", "", ""},
      {"broker", "x", "5 event=forged"},
      {"broker", "x", "a\r\n2024-01-01T00:00:00.000Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatNativeLogLine(UtcTime{}, c.area, c.event, c.code), "")
        << c.area << "|" << c.event << "|" << c.code;
  }
}

}  // namespace
}  // namespace kivovpn::native_diagnostics
