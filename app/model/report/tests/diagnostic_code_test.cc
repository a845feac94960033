/*
 * Checks four functions that judge diagnostic values, each against a table of inputs: two map a
 * raw code to a known one, one decides whether a text is a usable id, and one turns a timestamp
 * into a UTC instant. The rows are independent and share no state, so their order is free. A
 * failing row prints its input text, which is what identifies it.
 */
#include "app/model/report/diagnostic_code.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "app/model/report/diagnostic_values.h"

namespace kivovpn::app {
namespace {

using namespace std::chrono;

// A code is renamed ("network_unreachable" gives "network_error"), kept as it stands, or folded
// into "unknown_error". Absent and empty codes take the last path too.
TEST(DiagnosticCode, FoldsCodesIntoTheKnownOnes) {
  const struct {
    std::optional<std::string_view> code;
    std::string_view report_code;
  } kCases[] = {
      {"network_unreachable", "network_error"},
      {"api_resolver_invalid_response", "native_operation_failed"},
      {"tls_handshake_failed", "tls_handshake_failed"},
      {"rate_limited", "rate_limited"},
      {"made_up_code", "unknown_error"},
      {"browser_auth_denied", "unknown_error"},  // a sign-in code, not a report code
      {"", "unknown_error"},
      {std::nullopt, "unknown_error"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(DiagnosticCode(c.code), c.report_code) << c.code.value_or("(none)");
  }
}

// Unlike DiagnosticCode, an absent code stays absent here, while an empty one counts as present
// and unknown. No renaming takes place, so "network_unreachable" is simply unknown.
TEST(LocalDiagnosticCode, KeepsTheCodesTheTraceOrTheReportsKnow) {
  const struct {
    std::optional<std::string_view> code;
    std::optional<std::string> local_code;
  } kCases[] = {
      {std::nullopt, std::nullopt},
      {"broker_busy", "broker_busy"},
      {"storage_io_error", "storage_io_error"},
      // The desktop client's own runtime codes are not report codes, yet the texts need them.
      {"runtime_owned_by_another_user", "runtime_owned_by_another_user"},
      {"runtime_detection_failed", "runtime_detection_failed"},
      {"maintenance_in_progress", "maintenance_in_progress"},
      // Not renamed as a report renames it.
      {"api_resolver_invalid_response", "api_resolver_invalid_response"},
      {"network_unreachable", "unknown_error"},
      {"made_up_code", "unknown_error"},
      {"", "unknown_error"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(LocalDiagnosticCode(c.code), c.local_code) << c.code.value_or("(none)");
  }
}

// Length alone does not decide: the row with its first hyphen moved one place still has 36
// characters and is refused. Version bits are not demanded, as the id ending in 1 passes.
TEST(IsDiagnosticId, LowerCaseUuidTextNotAllZero) {
  const struct {
    std::string_view text;
    bool valid;
  } kCases[] = {
      {"0f8fad5b-d9cb-469f-a165-70867728950e", true},
      {"00000000-0000-0000-0000-000000000001", true},
      {"00000000-0000-0000-0000-000000000000", false},
      {"0F8FAD5B-D9CB-469F-A165-70867728950E", false},
      {"0f8fad5b-d9cb-469f-a165-70867728950", false},
      {"0f8fad5b-d9cb-469f-a165-70867728950e0", false},
      {"0f8fad5bd-9cb-469f-a165-70867728950e", false},
      {"0f8fad5b-d9cb-469f-a165-70867728950g", false},
      {"", false},
  };
  for (const auto& c : kCases) EXPECT_EQ(IsDiagnosticId(c.text), c.valid) << c.text;
}

// The range is judged after the offset is applied: 23:30 at -01:00 on the last day of 1999 is
// 00:30 UTC in 2000 and passes. Fraction digits beyond the sixth are cut, not rounded, so
// .123456789012 gives 123456 microseconds.
TEST(ParseDiagnosticTime, StrictFormWithinTheCentury) {
  const struct {
    std::string_view text;
    std::optional<UtcInstant> instant;
  } kCases[] = {
      {"2026-12-15T12:00:00Z", sys_days(year(2026) / 12 / 15) + 12h},
      {"2026-12-15T12:00:00.123456789012Z", sys_days(year(2026) / 12 / 15) + 12h + 123456us},
      {"1999-12-31T23:30:00-01:00", sys_days(year(2000) / 1 / 1) + 30min},
      {"2100-12-31T23:30:00Z", sys_days(year(2100) / 12 / 31) + 23h + 30min},
      {"2100-12-31T23:30:00-01:00", std::nullopt},  // 2101 in UTC
      {"1999-12-31T23:59:59Z", std::nullopt},
      {"2024-02-30T10:00:00Z", std::nullopt},
      {"2024-01-01T24:00:00Z", std::nullopt},
      {"2024-01-01T10:00:00", std::nullopt},
      {"2024-01-01T10:00:00.Z", std::nullopt},
      {"2024-01-01T10:00Z", std::nullopt},
      {"2024-01-01T10:00:00+01:60", std::nullopt},
  };
  for (const auto& c : kCases) EXPECT_EQ(ParseDiagnosticTime(c.text), c.instant) << c.text;
}

}  // namespace
}  // namespace kivovpn::app
