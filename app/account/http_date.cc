#include "app/account/http_date.h"

#include <array>
#include <chrono>
#include <cstddef>

#include "windows/runner/platform/core/ascii_case.h"

namespace kivovpn::app {
namespace {

using namespace std::chrono;

constexpr std::array<std::string_view, 7> kShortDays = {"Mon", "Tue", "Wed", "Thu",
                                                        "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kLongDays = {
    "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A cursor over the text: every read either consumes exactly what it names or fails.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  bool Literal(std::string_view expected) {
    if (text_.substr(position_, expected.size()) != expected) return false;
    position_ += expected.size();
    return true;
  }

  bool Digits(size_t count, int& value) {
    if (text_.size() - position_ < count) return false;
    value = 0;
    for (size_t i = 0; i < count; ++i) {
      const char c = text_[position_ + i];
      if (!platform::IsDigit(c)) return false;
      value = value * 10 + (c - '0');
    }
    position_ += count;
    return true;
  }

  template <size_t N>
  bool OneOf(const std::array<std::string_view, N>& names, int* index = nullptr) {
    for (size_t i = 0; i < N; ++i) {
      // Day and month names are case-sensitive in HTTP dates.
      if (text_.substr(position_, names[i].size()) == names[i]) {
        // A long day name must not be taken for its short prefix.
        const size_t end = position_ + names[i].size();
        if (end < text_.size() && text_[end] >= 'a' && text_[end] <= 'z') continue;
        position_ = end;
        if (index != nullptr) *index = static_cast<int>(i);
        return true;
      }
    }
    return false;
  }

  bool AtEnd() const { return position_ == text_.size(); }

 private:
  std::string_view text_;
  size_t position_ = 0;
};

struct Fields {
  int year = 0;
  int month = 0;  // 1..12
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
};

bool TimeOfDay(Reader& reader, Fields& fields) {
  return reader.Digits(2, fields.hour) && reader.Literal(":") && reader.Digits(2, fields.minute) &&
         reader.Literal(":") && reader.Digits(2, fields.second);
}

bool Month(Reader& reader, Fields& fields) {
  int index = 0;
  if (!reader.OneOf(kMonths, &index)) return false;
  fields.month = index + 1;
  return true;
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
bool ImfFixdate(std::string_view text, Fields& fields) {
  Reader reader(text);
  return reader.OneOf(kShortDays) && reader.Literal(", ") && reader.Digits(2, fields.day) &&
         reader.Literal(" ") && Month(reader, fields) && reader.Literal(" ") &&
         reader.Digits(4, fields.year) && reader.Literal(" ") && TimeOfDay(reader, fields) &&
         reader.Literal(" GMT") && reader.AtEnd();
}

// "Sunday, 06-Nov-94 08:49:37 GMT"; the year is the two digits alone.
bool Rfc850Date(std::string_view text, Fields& fields) {
  Reader reader(text);
  return reader.OneOf(kLongDays) && reader.Literal(", ") && reader.Digits(2, fields.day) &&
         reader.Literal("-") && Month(reader, fields) && reader.Literal("-") &&
         reader.Digits(2, fields.year) && reader.Literal(" ") && TimeOfDay(reader, fields) &&
         reader.Literal(" GMT") && reader.AtEnd();
}

// "Sun Nov  6 08:49:37 1994" or "Sun Nov 16 08:49:37 1994"
bool AsctimeDate(std::string_view text, Fields& fields) {
  Reader reader(text);
  if (!reader.OneOf(kShortDays) || !reader.Literal(" ") || !Month(reader, fields) ||
      !reader.Literal(" ")) {
    return false;
  }
  const bool day_read =
      reader.Literal(" ") ? reader.Digits(1, fields.day) : reader.Digits(2, fields.day);
  return day_read && reader.Literal(" ") && TimeOfDay(reader, fields) && reader.Literal(" ") &&
         reader.Digits(4, fields.year) && reader.AtEnd();
}

std::optional<UtcInstant> InstantOf(const Fields& fields) {
  const year_month_day date{year(fields.year), month(static_cast<unsigned>(fields.month)),
                            day(static_cast<unsigned>(fields.day))};
  if (!date.ok() || fields.hour > 23 || fields.minute > 59 || fields.second > 59) {
    return std::nullopt;
  }
  return UtcInstant(sys_days(date)) + hours(fields.hour) + minutes(fields.minute) +
         seconds(fields.second);
}

}  // namespace

std::optional<UtcInstant> ParseHttpDate(std::string_view text, UtcInstant now) {
  Fields fields;
  if (ImfFixdate(text, fields) || AsctimeDate(text, fields)) return InstantOf(fields);
  fields = {};
  if (!Rfc850Date(text, fields)) return std::nullopt;
  // The two digits name the year in the century that starts 50 years before now's century
  // boundary; a date more than 50 years ahead of now is the same year a century earlier.
  const year_month_day today(floor<days>(now));
  const int this_year = static_cast<int>(today.year());
  const int two_digits = fields.year;
  fields.year = (this_year + 50) / 100 * 100 + two_digits;
  const std::optional<UtcInstant> instant = InstantOf(fields);
  if (!instant) return std::nullopt;
  // Now moved 50 years on; 29 February of a year that has none becomes the month's last day.
  year_month_day fifty_ahead_date(today.year() + years(50), today.month(), today.day());
  if (!fifty_ahead_date.ok()) fifty_ahead_date = fifty_ahead_date.year() / today.month() / last;
  const UtcInstant fifty_years_ahead =
      UtcInstant(sys_days(fifty_ahead_date)) + (now - floor<days>(now));
  if (*instant > fifty_years_ahead) {
    fields.year -= 100;
    return InstantOf(fields);
  }
  return instant;
}

}  // namespace kivovpn::app
