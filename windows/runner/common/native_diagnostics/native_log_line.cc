/*
 * Builds the text of a log line from a UTC time and named fields. FormatNativeLogLine checks its
 * fields and returns an empty string instead of repairing a bad one, which callers take as nothing
 * to log. The AppendNativeLogField overloads add further " key=value" parts without any check, so
 * fitting values are up to their caller.
 */
#include "windows/runner/common/native_diagnostics/native_log_line.h"

#include <chrono>
#include <cstdio>

namespace kivovpn::native_diagnostics {

bool IsNativeLogField(std::string_view value) {
  if (value.empty() || value.size() > kMaxNativeLogFieldLength) return false;
  for (const char c : value) {
    // Spaces, '=' and line ends are excluded, so a value cannot pass for another field or another
    // line.
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string FormatNativeLogTime(UtcTime time) {
  using namespace std::chrono;
  // Rounds down even before 1970, so the time of day is never negative: one millisecond before the
  // epoch gives 1969-12-31T23:59:59.999Z.
  const sys_days day = floor<days>(time);
  const year_month_day date{day};
  const hh_mm_ss<milliseconds> clock{time - day};
  char text[64];
  // Zero padding keeps 45 ms as ".045" and gives four-digit years a fixed 24 characters.
  std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02u.%03uZ",
                static_cast<unsigned>(static_cast<int>(date.year())),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<unsigned>(clock.hours().count()),
                static_cast<unsigned>(clock.minutes().count()),
                static_cast<unsigned>(clock.seconds().count()),
                static_cast<unsigned>(clock.subseconds().count()));
  return text;
}

std::string FormatNativeLogLine(UtcTime time, std::string_view area, std::string_view event,
                                std::string_view code) {
  if (!IsNativeLogField(area) || !IsNativeLogField(event)) return {};
  // An empty code is allowed and leaves out the " code=" part.
  if (!code.empty() && !IsNativeLogField(code)) return {};
  std::string line = FormatNativeLogTime(time);
  line.append(" area=").append(area).append(" event=").append(event);
  if (!code.empty()) line.append(" code=").append(code);
  line.append("\r\n");
  return line;
}

void AppendNativeLogField(std::string& line, std::string_view key, std::string_view value) {
  line += ' ';
  line += key;
  line += '=';
  line += value;
}

void AppendNativeLogField(std::string& line, std::string_view key, uint64_t value) {
  // The string argument selects the text overload, so this does not call itself.
  AppendNativeLogField(line, key, std::to_string(value));
}

}  // namespace kivovpn::native_diagnostics
