/*
 * Turns a server's waiting time, given as text, a JSON value or an HTTP date, into whole seconds
 * from 0 to kMaxRetryAfterSeconds, with no value for input it cannot read.
 */
#include "app/account/retry_after.h"

#include <chrono>
#include <cmath>

#include "app/account/http_date.h"
#include "windows/runner/platform/core/ascii_case.h"

namespace kivovpn::app {

std::optional<int64_t> RetryAfterSecondsFromText(std::string_view text) {
  const std::string_view digits = platform::TrimAsciiWhiteSpace(text);
  if (digits.empty()) return std::nullopt;
  int64_t value = 0;
  for (const char c : digits) {
    // Every character is checked even after the value stops growing, so a long number ending in a
    // letter is still nothing. The value never passes 86400 * 10 + 9 = 864009, so it cannot
    // overflow.
    if (!platform::IsDigit(c)) return std::nullopt;
    // Past a day the count no longer matters: it is capped, however long the text goes on.
    if (value <= kMaxRetryAfterSeconds) value = value * 10 + (c - '0');
  }
  return value < kMaxRetryAfterSeconds ? value : kMaxRetryAfterSeconds;
}

std::optional<int64_t> RetryAfterSecondsFromJson(const Json& value) {
  if (value.is_string()) return RetryAfterSecondsFromText(value.get_ref<const std::string&>());
  // Must come before the integer case, which also accepts unsigned numbers: one above the int64_t
  // range would not survive that conversion.
  if (value.is_number_unsigned()) {
    const uint64_t number = value.get<uint64_t>();
    return number < static_cast<uint64_t>(kMaxRetryAfterSeconds) ? static_cast<int64_t>(number)
                                                                 : kMaxRetryAfterSeconds;
  }
  if (value.is_number_integer()) {
    const int64_t number = value.get<int64_t>();
    if (number < 0) return std::nullopt;
    return number < kMaxRetryAfterSeconds ? number : kMaxRetryAfterSeconds;
  }
  if (value.is_number_float()) {
    const double number = value.get<double>();
    if (!std::isfinite(number) || number < 0 || number != std::floor(number)) return std::nullopt;
    // Compared as a double before the cast, since casting a value outside the int64_t range is
    // undefined. 3.0 gives 3, while 2.5 was refused above.
    if (number >= static_cast<double>(kMaxRetryAfterSeconds)) return kMaxRetryAfterSeconds;
    return static_cast<int64_t>(number);
  }
  return std::nullopt;
}

std::optional<int64_t> RetryAfterFromHeader(std::optional<std::string_view> header,
                                            UtcInstant now) {
  using namespace std::chrono;
  if (!header) return std::nullopt;
  if (const std::optional<int64_t> seconds_value = RetryAfterSecondsFromText(*header))
    return seconds_value;
  const std::optional<UtcInstant> date = ParseHttpDate(platform::TrimAsciiWhiteSpace(*header), now);
  if (!date) return std::nullopt;
  const microseconds ahead = *date - now;
  if (ahead <= microseconds::zero()) return 0;
  // Rounded up so the wait does not end before the date: 1.2 s ahead gives 2.
  const int64_t whole_seconds = ceil<seconds>(ahead).count();
  return whole_seconds < kMaxRetryAfterSeconds ? whole_seconds : kMaxRetryAfterSeconds;
}

}  // namespace kivovpn::app
