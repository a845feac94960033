/*
 * Pins how a wait time given by a server is read, either as a Retry-After header or as a JSON
 * value, and how HTTP dates are parsed. Both wait readers end in the same range: zero to 86400
 * whole seconds, or none when the input can't be read. The header reader also takes a date and
 * measures it from the instant it is handed, so the cases use a fixed present and never the system
 * clock. ParseHttpDate is tested on its own because it is stricter than the header reader, which
 * for one allows blanks around a date.
 */
#include "app/account/retry_after.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "app/account/http_date.h"

namespace kivovpn::app {
namespace {

using namespace std::chrono;

// A Tuesday, which the date texts below name as their weekday.
constexpr sys_days kDay = year(2026) / 12 / 15;
const UtcInstant kNow = kDay + 12h;

TEST(RetryAfterFromHeader, SecondsOrADateFromNow) {
  const struct {
    // A date in the future is rounded up to whole seconds, so the wait never ends early: 12:00:02
    // seen from 12:00:00.8 is 1.2 s away and gives 2. A past date gives 0, not none.
    std::string_view name;
    std::optional<std::string_view> header;
    UtcInstant now;
    std::optional<int64_t> seconds;
  } kCases[] = {
      {"no header", std::nullopt, kNow, std::nullopt},
      {"seconds", "120", kNow, 120},
      {"blanks around", " 7 \t", kNow, 7},
      {"zero", "0", kNow, 0},
      {"a day", "86400", kNow, 86400},
      {"above a day", "86401", kNow, 86400},
      {"too long for any integer", std::string_view("99999999999999999999999999"), kNow, 86400},
      {"exponent is no number and no date", "1e3", kNow, std::nullopt},
      {"signed", "+5", kNow, std::nullopt},
      {"empty", "", kNow, std::nullopt},
      {"date 1.2 s ahead", "Tue, 15 Dec 2026 12:00:02 GMT", kNow + 800ms, 2},
      {"date a whole 5 s ahead", "Tue, 15 Dec 2026 12:00:05 GMT", kNow, 5},
      {"date with blanks", "  Tue, 15 Dec 2026 12:00:05 GMT ", kNow, 5},
      {"date now", "Tue, 15 Dec 2026 12:00:00 GMT", kNow, 0},
      {"past date", "Sun, 06 Nov 1994 08:49:37 GMT", kNow, 0},
      {"far date", "Fri, 01 Jan 2027 00:00:00 GMT", kNow, 86400},
      {"asctime date", "Tue Dec 15 12:01:00 2026", kNow, 60},
      {"two-digit year read in the past", "Sunday, 06-Nov-94 08:49:37 GMT", kNow, 0},
      {"two-digit year read ahead", "Tuesday, 15-Dec-26 12:00:10 GMT", kNow, 10},
      {"unparsable date", "tomorrow", kNow, std::nullopt},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(RetryAfterFromHeader(c.header, c.now), c.seconds) << c.name;
  }
}

TEST(RetryAfterSecondsFromJson, TakesWholeNonNegativeNumbersAndDigitTexts) {
  // What counts is the value, not the spelling: 2.0 is whole and gives 2, while 2.5 gives none.
  // Numbers beyond the range of int64_t, such as 1e300, must end at the cap of 86400 too.
  const struct {
    std::string_view json;
    std::optional<int64_t> seconds;
  } kCases[] = {
      {"30", 30},
      {"0", 0},
      {R"("45")", 45},
      {R"(" 45 ")", 45},
      {R"("4.5")", std::nullopt},
      {"2.5", std::nullopt},
      {"2.0", 2},
      {"-1", std::nullopt},
      {"-0.0", 0},
      {"100000", 86400},
      {"86400.0", 86400},
      {"1e300", 86400},
      {"18446744073709551615", 86400},
      {"true", std::nullopt},
      {"null", std::nullopt},
      {"[30]", std::nullopt},
      {R"({"s":30})", std::nullopt},
  };
  // Zero and none differ here: an optional holding 0 is not equal to an empty one.
  for (const auto& c : kCases) {
    EXPECT_EQ(RetryAfterSecondsFromJson(Json::parse(c.json)), c.seconds) << c.json;
  }
}

TEST(ParseHttpDate, ReadsTheThreeFormsStrictly) {
  const UtcInstant nov_1994 = sys_days(year(1994) / 11 / 6) + 8h + 49min + 37s;
  // The 50-year limit is exact to the second: from noon on 15 December 2026, year 76 at 12:00:00
  // is 2076, but one second later it is 1976. The weekday name must be spelled correctly, yet it
  // isn't compared with the date, since 1 January 2000 passes as a Thursday though it was a
  // Saturday.
  const struct {
    std::string_view text;
    std::optional<UtcInstant> instant;
  } kCases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", nov_1994},
      {"Sunday, 06-Nov-94 08:49:37 GMT", nov_1994},
      {"Sun Nov  6 08:49:37 1994", nov_1994},
      {"Wed Nov 16 08:49:37 1994", nov_1994 + days(10)},
      // Two digits: the latest year that is at most 50 years after now.
      {"Wednesday, 06-Nov-30 08:49:37 GMT", sys_days(year(2030) / 11 / 6) + 8h + 49min + 37s},
      {"Tuesday, 15-Dec-76 12:00:00 GMT", sys_days(year(2076) / 12 / 15) + 12h},
      {"Tuesday, 15-Dec-76 12:00:01 GMT", sys_days(year(1976) / 12 / 15) + 12h + 1s},
      {"Friday, 01-Jan-77 00:00:00 GMT", sys_days(year(1977) / 1 / 1)},
      {"Thursday, 01-Jan-00 00:00:00 GMT", sys_days(year(2000) / 1 / 1)},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"sun, 06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 94 08:49:37 GMT", std::nullopt},
      {"Sunday, 06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06-Nov-94 08:49:37 GMT", std::nullopt},
      {"Sunday, 06-Nov-1994 08:49:37 GMT", std::nullopt},
      {"Sun, 30 Feb 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:60:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT ", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37", std::nullopt},
      {"Sun Nov 6 08:49:37 1994", std::nullopt},
      {"Sun Nov  6 08:49:37 1994 GMT", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : kCases) EXPECT_EQ(ParseHttpDate(c.text, kNow), c.instant) << c.text;
}

}  // namespace
}  // namespace kivovpn::app
