/*
 * Tests the two value forms: the id by a scan of its characters, the time by a strict parse
 * followed by a year range.
 */
#include "app/model/report/diagnostic_values.h"

#include <chrono>
#include <cstddef>
#include <limits>

#include "app/model/iso_date_time.h"

namespace kivovpn::app {

bool IsDiagnosticId(std::string_view text) {
  constexpr size_t kLength = 36;
  if (text.size() != kLength) return false;
  bool all_zero = true;
  for (size_t i = 0; i < kLength; ++i) {
    const char c = text[i];
    // The hyphens skip the zero test below; otherwise they would clear all_zero and let the
    // all-zero id through.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
      continue;
    }
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    if (c != '0') all_zero = false;
  }
  return !all_zero;
}

std::optional<UtcInstant> ParseDiagnosticTime(std::string_view text) {
  using namespace std::chrono;
  const std::optional<UtcInstant> instant =
      ParseStrictIsoDateTime(text, std::numeric_limits<size_t>::max());
  if (!instant) return std::nullopt;
  // The year is that of the UTC instant, not of the text: 2000-01-01T00:30:00+01:00 falls in 1999
  // and is refused.
  const year utc_year = year_month_day(floor<days>(*instant)).year();
  if (utc_year < year(2000) || utc_year > year(2100)) return std::nullopt;
  return instant;
}

}  // namespace kivovpn::app
