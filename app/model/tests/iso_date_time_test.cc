/*
 * Checks that date texts become UTC instants, or nothing when any part is malformed or out of
 * range.
 */
#include "app/model/iso_date_time.h"

#include <gtest/gtest.h>

namespace kivovpn::app {
namespace {

using namespace std::chrono;

TEST(ParseIsoDateTime, ReadsServiceDatesIntoUtc) {
  const UtcInstant noon = sys_days(year(2026) / 12 / 15) + 12h;
  // An offset is subtracted to reach UTC: 13:30 at +01:30 is 12:00, and 00:30 on the 16th at
  // +12:30 is noon on the 15th. Fraction digits beyond microseconds are cut, so .123456789 counts
  // as 123456 us.
  const struct {
    std::string_view text;
    std::optional<UtcInstant> instant;
  } cases[] = {
      {"2026-12-15T12:00:00Z", noon},
      {"2026-12-15T12:00:00", noon},  // no zone: UTC
      {"2026-12-15 12:00Z", noon},
      {"2026-12-15T13:30:00+01:30", noon},
      {"2026-12-15T07:00:00-0500", noon},
      {"2026-12-15T14:00:00+02", noon},
      {"2026-12-15T12:00:00.123456789Z", noon + 123456us},
      {"2026-12-15T12:00:00.5Z", noon + 500ms},
      {"2026-12-16T00:30:00+12:30", noon},
      {"2024-02-29T00:00:00Z", sys_days(year(2024) / 2 / 29)},
      {"2026-02-29T00:00:00Z", std::nullopt},
      {"2026-12-15", std::nullopt},
      {"2026-12-15T24:00:00Z", std::nullopt},
      {"2026-12-15T12:60:00Z", std::nullopt},
      {"2026-12-15T12:00:60Z", std::nullopt},
      {"2026-12-15T12:00:00.Z", std::nullopt},
      {"2026-12-15T12:00:00+24:00", std::nullopt},
      {"2026-12-15T12:00:00+01:", std::nullopt},
      {"2026-12-15T12:00:00Z ", std::nullopt},
      {"2026-1-15T12:00:00Z", std::nullopt},
      {"+2026-12-15T12:00:00Z", std::nullopt},
      {"", std::nullopt},
  };
  // The text is added to a failure, since the loop gives each row the same source line.
  for (const auto& c : cases) EXPECT_EQ(ParseIsoDateTime(c.text), c.instant) << c.text;
}

}  // namespace
}  // namespace kivovpn::app
