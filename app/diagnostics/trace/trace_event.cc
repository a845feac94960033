/*
 * Turns a line of trace text, or an object already built, into a checked event, or refuses it
 * whole at the first bad part. ParseTraceLine splits the line and checks each part against the
 * whitelist, then hands the object to SanitizeTraceEvent. That one checks all members again, since
 * it can also be called directly, proves that the time exists and builds the result anew. The only
 * shared state is the constant whitelist.
 */
#include "app/diagnostics/trace/trace_event.h"

#include <charconv>
#include <chrono>
#include <cstdint>
#include <string>

#include "app/diagnostics/trace/trace_whitelist.h"
#include "app/model/iso_date_time.h"
#include "app/model/report/report_checks.h"
#include "app/runtime/trace_line.h"
#include "windows/runner/platform/core/ascii_case.h"

namespace kivovpn::app {
namespace {

// The limit is inclusive and is tested before any splitting, which bounds the work spent on a
// line.
constexpr size_t kMaxLineBytes = 2048;
constexpr size_t kMaxFractionDigits = 6;

// "^20[0-9]{2}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(?:\.\d{1,6})?Z$"
bool HasTimestampShape(std::string_view text) {
  // A 'd' stands for any digit and the other characters for themselves, so the leading 20 is what
  // limits the years to 2000 to 2099.
  constexpr std::string_view kShape = "20dd-dd-ddTdd:dd:dd";
  if (text.size() < kShape.size() + 1 || text.back() != 'Z') return false;
  for (size_t i = 0; i < kShape.size(); ++i) {
    if (kShape[i] == 'd' ? !platform::IsDigit(text[i]) : text[i] != kShape[i]) return false;
  }
  // What lies between the seconds and the Z, with its dot: ".5" for "10:00:00.5Z", empty for
  // "10:00:00Z". The size limits below count that dot, so they run from 2 to 7.
  const std::string_view fraction = text.substr(kShape.size(), text.size() - kShape.size() - 1);
  if (fraction.empty()) return true;
  if (fraction.size() < 2 || fraction.size() > kMaxFractionDigits + 1 || fraction[0] != '.') {
    return false;
  }
  for (const char c : fraction.substr(1)) {
    if (!platform::IsDigit(c)) return false;
  }
  return true;
}

// The time written again in the trace's form, or none for a time that does not exist.
std::optional<std::string> NormalisedTimestamp(std::string_view text) {
  if (!HasTimestampShape(text)) return std::nullopt;
  const std::optional<UtcInstant> instant = ParseStrictIsoDateTime(text, kMaxFractionDigits);
  if (!instant) return std::nullopt;
  // Only the first 19 characters, the date and time to the second, are compared, because the
  // fraction may come back longer, such as .5 as .500.
  std::string formatted = FormatTraceTime(instant->time_since_epoch().count());
  // A day or hour that does not exist would come back as another one.
  if (formatted.compare(0, 19, text.substr(0, 19)) != 0) return std::nullopt;
  return formatted;
}

// "^-?\d{1,11}$" as an integer.
std::optional<int64_t> ParseTraceNumber(std::string_view text) {
  // The sign is not counted. Eleven digits reach at most 99999999999, far inside 64 bits, so the
  // conversion below cannot overflow and its result needs no check.
  const size_t digits = text.size() - (text.starts_with('-') ? 1 : 0);
  if (digits < 1 || digits > 11) return std::nullopt;
  for (const char c : text.substr(text.size() - digits)) {
    if (!platform::IsDigit(c)) return std::nullopt;
  }
  int64_t value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

}  // namespace

std::optional<Json> ParseTraceLine(std::string_view line) {
  if (line.size() > kMaxLineBytes) return std::nullopt;
  const TraceWhitelist& whitelist = TraceWhitelist::Get();
  Json event = Json::object();
  size_t parts = 0;
  size_t start = 0;
  // The loop also runs when start equals the size: after a trailing space that gives one more,
  // empty part, which is refused. With a plain less-than the trailing space would pass unseen.
  while (start <= line.size()) {
    const size_t end = std::min(line.find(' ', start), line.size());
    const std::string_view part = line.substr(start, end - start);
    start = end + 1;
    // Only the shape of the time is checked here; whether the day exists is left to
    // SanitizeTraceEvent.
    if (parts++ == 0) {
      if (!HasTimestampShape(part)) return std::nullopt;
      event["timestamp"] = part;
      continue;
    }
    const size_t equals = part.find('=');
    if (equals == std::string_view::npos || equals == 0 ||
        part.find('=', equals + 1) != std::string_view::npos) {
      return std::nullopt;
    }
    const std::string_view key = part.substr(0, equals);
    const std::string_view value = part.substr(equals + 1);
    // Refuses a repeated key, and also a later "timestamp=", since that member is already set from
    // the first part.
    if (event.contains(key)) return std::nullopt;
    if (const TraceIdentifierKey* identifier = whitelist.FindIdentifier(key)) {
      if (!identifier->values.contains(value)) return std::nullopt;
      event[std::string(key)] = value;
    } else if (const TraceNumericKey* number = whitelist.FindNumber(key)) {
      const std::optional<int64_t> parsed = ParseTraceNumber(value);
      if (!parsed || *parsed < number->minimum || *parsed > number->maximum) return std::nullopt;
      event[std::string(key)] = *parsed;
    } else {
      return std::nullopt;
    }
  }
  // The time and two more parts are the least a line can have. The count does not say which they
  // are: "area=network stage=dns_apply" gets past it and is refused later for having no event.
  if (parts < 3) return std::nullopt;
  return SanitizeTraceEvent(event);
}

std::optional<Json> SanitizeTraceEvent(const Json& event) {
  if (!event.is_object()) return std::nullopt;
  const Json* timestamp = event.contains("timestamp") ? &event.at("timestamp") : nullptr;
  if (timestamp == nullptr || !timestamp->is_string()) return std::nullopt;
  std::optional<std::string> normalised =
      NormalisedTimestamp(timestamp->get_ref<const std::string&>());
  if (!normalised) return std::nullopt;
  for (const std::string_view required : {"area", "event"}) {
    if (!event.contains(required) || event.at(required).is_null()) return std::nullopt;
  }
  const TraceWhitelist& whitelist = TraceWhitelist::Get();
  for (const auto& [key, value] : event.items()) {
    // The time is checked above and is in neither whitelist table, so without this skip it would
    // be refused as unknown.
    if (key == "timestamp") continue;
    if (const TraceIdentifierKey* identifier = whitelist.FindIdentifier(key)) {
      if (!value.is_string() || !identifier->values.contains(value.get_ref<const std::string&>())) {
        return std::nullopt;
      }
    } else if (const TraceNumericKey* number = whitelist.FindNumber(key)) {
      int64_t parsed = 0;
      if (!report_checks::AsInt64(value, parsed) || parsed < number->minimum ||
          parsed > number->maximum) {
        return std::nullopt;
      }
    } else {
      return std::nullopt;
    }
  }
  Json sanitized = Json::object();
  sanitized["timestamp"] = std::move(*normalised);
  // Walking the whitelist rather than the event gives the fixed order, whatever order the input
  // had.
  for (const TraceIdentifierKey& identifier : whitelist.identifiers()) {
    if (event.contains(identifier.key))
      sanitized[std::string(identifier.key)] = event.at(identifier.key);
  }
  for (const TraceNumericKey& number : whitelist.numbers()) {
    if (event.contains(number.key)) sanitized[std::string(number.key)] = event.at(number.key);
  }
  return sanitized;
}

}  // namespace kivovpn::app
