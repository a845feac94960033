/*
 * Turns date-time text into a UTC instant with one cursor that moves from left to right. The small
 * readers each take one piece and advance the shared position, and a required piece that does not
 * match ends the parse with no value. The lenient entry point collects the fields, the fraction
 * and the zone, then checks the ranges and does the arithmetic. The strict one first checks the
 * exact shape and then hands the same text to the lenient one, so impossible dates are refused in
 * one place.
 */
#include "app/model/iso_date_time.h"

#include <chrono>
#include <cstddef>

#include "windows/runner/platform/core/ascii_case.h"

namespace kivovpn::app {
namespace {

// Reads exactly `count` digits at `position`, moving past them.
bool ReadDigits(std::string_view text, size_t& position, size_t count, int& value) {
  // The subtraction cannot wrap: the position moves only over characters that were checked to
  // exist, so it never passes the size.
  if (text.size() - position < count) return false;
  value = 0;
  for (size_t i = 0; i < count; ++i) {
    const char c = text[position + i];
    if (!platform::IsDigit(c)) return false;
    value = value * 10 + (c - '0');
  }
  position += count;
  return true;
}

// A mismatch leaves the position alone, so a caller may try another character next or ignore the
// result for an optional one.
bool ReadChar(std::string_view text, size_t& position, char expected) {
  if (position >= text.size() || text[position] != expected) return false;
  ++position;
  return true;
}

// The zone's offset east of UTC in minutes; `position` is at the zone or at the end.
bool ReadZone(std::string_view text, size_t& position, int& offset_minutes) {
  offset_minutes = 0;
  // A time without a zone is taken as UTC: the service writes UTC, and a reader that guessed
  // the machine's zone would move the date with the computer it runs on.
  if (position == text.size()) return true;
  if (ReadChar(text, position, 'Z')) return position == text.size();
  // There is a character here: the end of the text returned above, and a failed try for 'Z' does
  // not move the position.
  const char sign = text[position];
  if (sign != '+' && sign != '-') return false;
  ++position;
  int hours = 0;
  int minutes = 0;
  if (!ReadDigits(text, position, 2, hours)) return false;
  if (position < text.size()) {
    // The colon is optional, but two digits must follow: "+0130" and "+01:30" both give 90, while
    // "+01:" is refused.
    ReadChar(text, position, ':');
    if (!ReadDigits(text, position, 2, minutes)) return false;
  }
  if (position != text.size() || hours > 23 || minutes > 59) return false;
  // The sign covers the whole sum, so "-01:30" is -90 minutes, not -30.
  offset_minutes = (sign == '-' ? -1 : 1) * (hours * 60 + minutes);
  return true;
}

}  // namespace

std::optional<UtcInstant> ParseIsoDateTime(std::string_view text) {
  using namespace std::chrono;
  size_t position = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!ReadDigits(text, position, 4, year) || !ReadChar(text, position, '-') ||
      !ReadDigits(text, position, 2, month) || !ReadChar(text, position, '-') ||
      !ReadDigits(text, position, 2, day)) {
    return std::nullopt;
  }
  if (!ReadChar(text, position, 'T') && !ReadChar(text, position, ' ')) return std::nullopt;
  if (!ReadDigits(text, position, 2, hour) || !ReadChar(text, position, ':') ||
      !ReadDigits(text, position, 2, minute)) {
    return std::nullopt;
  }
  int64_t micros = 0;
  if (ReadChar(text, position, ':')) {
    if (!ReadDigits(text, position, 2, second)) return std::nullopt;
    if (ReadChar(text, position, '.') || ReadChar(text, position, ',')) {
      size_t digits = 0;
      while (position < text.size() && platform::IsDigit(text[position])) {
        // Digits past the sixth are read but not added, which truncates and keeps the number from
        // overflowing: ".1234567" gives 123456.
        if (digits < 6) micros = micros * 10 + (text[position] - '0');
        ++digits;
        ++position;
      }
      if (digits == 0) return std::nullopt;
      // Scales a short fraction up to microseconds: ".5" is read as 5 and becomes 500000.
      for (size_t i = digits; i < 6; ++i) micros *= 10;
    }
  }
  int offset_minutes = 0;
  if (!ReadZone(text, position, offset_minutes)) return std::nullopt;

  const year_month_day date{std::chrono::year(year),
                            std::chrono::month(static_cast<unsigned>(month)),
                            std::chrono::day(static_cast<unsigned>(day))};
  // The digit readers accept any digits, so February 30, hour 24 and second 60 are refused here,
  // before the arithmetic.
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  // The offset is east of UTC, so it is subtracted: 14:31 at +01:00 is 13:31 UTC.
  return UtcInstant(sys_days(date)) + hours(hour) + minutes(minute) + seconds(second) +
         microseconds(micros) - minutes(offset_minutes);
}

std::optional<UtcInstant> ParseStrictIsoDateTime(std::string_view text,
                                                 size_t max_fraction_digits) {
  // The shape is checked here; the lenient reader then does the arithmetic on what it accepts.
  constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:dd";
  // Keeps the loop below within the text.
  if (text.size() < kShape.size()) return std::nullopt;
  for (size_t i = 0; i < kShape.size(); ++i) {
    if (kShape[i] == 'd' ? !platform::IsDigit(text[i]) : text[i] != kShape[i]) return std::nullopt;
  }
  if (text.substr(0, 4) == "0000") return std::nullopt;
  size_t position = kShape.size();
  if (position < text.size() && text[position] == '.') {
    ++position;
    size_t digits = 0;
    while (position < text.size() && platform::IsDigit(text[position])) {
      ++digits;
      ++position;
    }
    if (digits == 0 || digits > max_fraction_digits) return std::nullopt;
  }
  const std::string_view zone = text.substr(position);
  // The size test comes first and protects the indexing. A missing zone, "+01" and "+0100" stop
  // here, though the lenient reader takes them.
  const bool zone_ok =
      zone == "Z" || (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') &&
                      platform::IsDigit(zone[1]) && platform::IsDigit(zone[2]) && zone[3] == ':' &&
                      platform::IsDigit(zone[4]) && platform::IsDigit(zone[5]));
  if (!zone_ok) return std::nullopt;
  return ParseIsoDateTime(text);
}

}  // namespace kivovpn::app
