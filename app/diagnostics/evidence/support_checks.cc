/*
 * Checks JSON members one at a time and hands the value back, copies it into the caller's object
 * or throws through Refuse. The copying helpers build on Given, so a member that is not given is
 * skipped while a wrong one ends the read. Callers run Map first, which settles that the value is
 * an object of bounded width.
 */
#include "app/diagnostics/evidence/support_checks.h"

#include <chrono>
#include <string>

#include "app/diagnostics/evidence/diagnostic_support.h"
#include "app/model/report/report_checks.h"
#include "app/runtime/failure.h"

namespace kivovpn::app::support_checks {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The value of the `count` digits at `position`, or -1 when one of them is not a digit.
int Digits(std::string_view text, size_t position, size_t count) {
  // The caller must have made sure that the digits lie within text. "12" gives 1, then 1 * 10 + 2
  // = 12.
  int value = 0;
  for (size_t i = position; i < position + count; ++i) {
    if (!IsDigit(text[i])) return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

bool IsComponentVersion(std::string_view text) {
  size_t position = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0 && (position >= text.size() || text[position++] != '.')) return false;
    const size_t start = position;
    while (position < text.size() && IsDigit(text[position])) ++position;
    if (position == start || position - start > 5) return false;
    if (position == text.size()) return true;
  }
  return false;
}

}  // namespace

void Refuse() { throw FormatError(kInvalidSupportEvidence); }

const Json& Map(const Json& value) {
  if (!value.is_object() || value.size() > kMaxMembers) Refuse();
  return value;
}

// Names are checked whatever their values, so an unknown key refuses even when it is null.
void Keys(const Json& object, std::initializer_list<std::string_view> allowed) {
  for (const auto& [key, value] : object.items()) {
    bool known = false;
    for (const std::string_view name : allowed) known = known || key == name;
    if (!known) Refuse();
  }
}

// The pointer leads into object and holds only while that object lives unchanged.
const Json* Given(const Json& object, std::string_view key) {
  const auto found = object.find(key);
  if (found == object.end() || found->is_null()) return nullptr;
  return &*found;
}

const Json& Enum(const Json& value, std::span<const std::string_view> allowed) {
  if (value.is_string()) {
    for (const std::string_view word : allowed) {
      if (value.get_ref<const std::string&>() == word) return value;
    }
  }
  // Refuse never returns, so no value is needed after it.
  Refuse();
}

bool IsIntIn(const Json& value, int64_t maximum) {
  int64_t number = 0;
  return report_checks::AsInt64(value, number) && number >= 0 && number <= maximum;
}

void IntFields(const Json& object, std::initializer_list<std::string_view> keys, Json& out,
               int64_t maximum) {
  // Keys before a refused one are already in out by then, so a caller that catches the error must
  // not use out as complete.
  for (const std::string_view key : keys) {
    const Json* value = Given(object, key);
    if (value == nullptr) continue;
    if (!IsIntIn(*value, maximum)) Refuse();
    out[std::string(key)] = *value;
  }
}

void BoolFields(const Json& object, std::initializer_list<std::string_view> keys, Json& out) {
  for (const std::string_view key : keys) {
    const Json* value = Given(object, key);
    if (value == nullptr) continue;
    if (!value->is_boolean()) Refuse();
    out[std::string(key)] = *value;
  }
}

void Version(const Json& object, Json& out) {
  const Json* value = Given(object, "binary_version");
  if (value == nullptr) return;
  if (!value->is_string() || !IsComponentVersion(value->get_ref<const std::string&>())) Refuse();
  out["binary_version"] = *value;
}

bool IsTimestamp(const Json& value) {
  if (!value.is_string()) return false;
  const std::string_view text = value.get_ref<const std::string&>();
  // "2026-01-01T00:00:00" then an optional fraction of 1..6 digits, then "Z".
  if (text.size() < 20 || text.size() > 27 || text[0] != '2' || text[1] != '0') return false;
  // The length check above makes these fixed positions valid to read.
  if (text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':' ||
      text.back() != 'Z') {
    return false;
  }
  if (text.size() > 20) {
    // A length of 21 would be a dot with no digit before the Z, so a fraction needs at least 22
    // characters.
    if (text[19] != '.' || text.size() < 22) return false;
    // Stops before the last character, which was already found to be the Z.
    for (size_t i = 20; i + 1 < text.size(); ++i) {
      if (!IsDigit(text[i])) return false;
    }
  } else if (text[19] != 'Z') {
    return false;
  }
  const int year = Digits(text, 0, 4);
  const int month = Digits(text, 5, 2);
  const int day = Digits(text, 8, 2);
  const int hour = Digits(text, 11, 2);
  const int minute = Digits(text, 14, 2);
  const int second = Digits(text, 17, 2);
  // A -1 from Digits must be caught here, before month and day are cast to unsigned.
  if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0) return false;
  // Written back, 30 February or hour 24 would read as another time: only real ones pass.
  const std::chrono::year_month_day date{std::chrono::year(year),
                                         std::chrono::month(static_cast<unsigned>(month)),
                                         std::chrono::day(static_cast<unsigned>(day))};
  // 2024-02-29 passes and 2025-02-29 does not. A leap second, written as 60, is refused.
  return date.ok() && hour <= 23 && minute <= 59 && second <= 59;
}

}  // namespace kivovpn::app::support_checks
