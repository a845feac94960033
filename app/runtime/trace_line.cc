/*
 * Turns one trace event into a single line of text. FormatTraceLine starts with the time and
 * appends the fields to that same string, each through a helper that checks the value first. A bad
 * identifier still leaves its key in the line, while a bad number or family leaves nothing, so in
 * the output those look the same as a field that was never set.
 */
#include "app/runtime/trace_line.h"

#include <charconv>
#include <chrono>
#include <cstdio>

namespace kivovpn::app {
namespace {

constexpr std::string_view kRedacted = "redacted";
constexpr size_t kMaxIdentifierLength = 80;

bool IsIdentifierChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
}

// Both ends are inclusive: an attempt of 32 is written, one of 33 is not.
struct Range {
  int64_t low;
  int64_t high;
};

constexpr Range kDurationMs = {0, 86'400'000};
// Reaches from the lowest signed to the highest unsigned 32-bit value, so a code fits whether it
// was widened as -1 or as 4294967295.
constexpr Range kWindowsError = {-2'147'483'648LL, 4'294'967'295LL};
constexpr Range kTlsError = {-2'147'483'648LL, 2'147'483'647LL};
constexpr Range kTrustStatus = {0, 4'294'967'295LL};
constexpr Range kHttpStatus = {100, 599};
constexpr Range kPositiveId = {1, 2'147'483'647LL};
constexpr Range kAttempt = {1, 32};
constexpr Range kCount = {0, 1'000'000};
constexpr Range kBytes = {0, 2'147'483'647LL};

void AppendText(std::string& line, std::string_view key, const std::optional<std::string>& value) {
  if (!value) return;
  line += ' ';
  line += key;
  line += '=';
  line += SanitizeTraceIdentifier(*value);
}

void AppendNumber(std::string& line, std::string_view key, const std::optional<int64_t>& value,
                  Range range) {
  if (!value || *value < range.low || *value > range.high) return;
  // The longest int64_t takes 20 characters with its sign, so to_chars cannot run out of room and
  // its error needs no check.
  char digits[24];
  const char* end = std::to_chars(digits, digits + sizeof digits, *value).ptr;
  line += ' ';
  line += key;
  line += '=';
  line.append(digits, static_cast<size_t>(end - digits));
}

}  // namespace

std::string_view SanitizeTraceIdentifier(std::string_view text) {
  if (text.empty() || text.size() > kMaxIdentifierLength) return kRedacted;
  for (char c : text) {
    if (!IsIdentifierChar(c)) return kRedacted;
  }
  // This views the caller's own characters, so the result must not outlive them.
  return text;
}

std::string FormatTraceTime(int64_t utc_microseconds) {
  using namespace std::chrono;
  const sys_time<microseconds> time{microseconds(utc_microseconds)};
  // floor rounds down before 1970 too: -1 gives 1969-12-31 at 23:59:59.999999, where a cast that
  // truncates towards zero would pick 1970-01-01.
  const sys_days day = floor<days>(time);
  const year_month_day date(day);
  const hh_mm_ss<microseconds> clock_time(time - day);
  const auto micros = static_cast<int>(clock_time.subseconds().count());
  char text[40];
  const int year = static_cast<int>(date.year());
  const unsigned month = static_cast<unsigned>(date.month());
  const unsigned day_of_month = static_cast<unsigned>(date.day());
  const auto hours = static_cast<int>(clock_time.hours().count());
  const auto minutes = static_cast<int>(clock_time.minutes().count());
  const auto seconds = static_cast<int>(clock_time.seconds().count());
  int length;
  // 417000 is written as .417 and 417001 as .417001; a whole second gives .000.
  if (micros % 1000 == 0) {
    length = std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", year, month,
                           day_of_month, hours, minutes, seconds, micros / 1000);
  } else {
    length = std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%06dZ", year, month,
                           day_of_month, hours, minutes, seconds, micros);
  }
  return std::string(text, static_cast<size_t>(length));
}

std::string FormatTraceLine(int64_t utc_microseconds, std::string_view area, std::string_view event,
                            const TraceFields& fields) {
  std::string line = FormatTraceTime(utc_microseconds);
  line.reserve(160);
  line += " area=";
  line += SanitizeTraceIdentifier(area);
  line += " event=";
  line += SanitizeTraceIdentifier(event);
  AppendText(line, "code", fields.code);
  AppendText(line, "stage", fields.stage);
  AppendNumber(line, "duration_ms", fields.duration_ms, kDurationMs);
  AppendNumber(line, "windows_error", fields.windows_error, kWindowsError);
  AppendNumber(line, "tls_error", fields.tls_error, kTlsError);
  AppendNumber(line, "trust_status", fields.trust_status, kTrustStatus);
  AppendNumber(line, "http_status", fields.http_status, kHttpStatus);
  AppendNumber(line, "request_id", fields.request_id, kPositiveId);
  AppendNumber(line, "connection_id", fields.connection_id, kPositiveId);
  AppendNumber(line, "attempt", fields.attempt, kAttempt);
  // Compared with fixed words instead of being sanitised, so any other value drops the field and
  // does not show as "redacted".
  if (fields.family &&
      (*fields.family == "ipv4" || *fields.family == "ipv6" || *fields.family == "system")) {
    line += " family=";
    line += *fields.family;
  }
  AppendText(line, "error_kind", fields.error_kind);
  AppendText(line, "reason", fields.reason);
  AppendNumber(line, "count", fields.count, kCount);
  AppendNumber(line, "bytes", fields.bytes, kBytes);
  return line;
}

}  // namespace kivovpn::app
