/*
 * Decides whether a parsed report is acceptable by running it through a fixed sequence of checks,
 * the first failure ending it with an exception. ValidateDiagnosticReport applies the general
 * limits, then the closed key set, then the top-level members, and only then the rules that tie
 * members together. Nested parts go to their own functions, which close their key sets in the same
 * way. Required members are checked before they are read with at(), so the order of the steps
 * matters. The document is only read, never changed.
 */
#include "app/model/report/report_schema.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/model/reply_fields.h"
#include "app/model/report/diagnostic_values.h"
#include "app/model/report/report_checks.h"
#include "app/model/report/report_enumerations.h"
#include "windows/runner/platform/core/ascii_case.h"

namespace kivovpn::app {
namespace {

using namespace report_checks;

// Seven days: 7 * 24 * 3600 * 1000 ms.
constexpr int64_t kMaxDurationMs = 604800000;
constexpr int64_t kMaxCount = 1000000;
constexpr int64_t kMaxUint32 = 4294967295LL;
// Paired with kMaxUint32 for native error codes, which may arrive in signed or unsigned form.
constexpr int64_t kMinInt32 = -2147483648LL;
constexpr int64_t kMaxInt32 = 2147483647LL;
// Up to this value integers stay exact in a double, the form in which many JSON readers hold
// numbers.
constexpr int64_t kMaxSafeInteger = 9007199254740991LL;  // 2^53 - 1

constexpr std::array<std::string_view, 2> kReportTypes = {"simple", "full"};
// A full report accepts manual consent alone; the automatic opt-in below is for simple reports.
constexpr std::array<std::string_view, 1> kFullConsent = {"manual"};
constexpr std::array<std::string_view, 2> kSimpleConsent = {"manual", "automatic_opt_in"};
constexpr std::array<std::string_view, 5> kArchitectures = {"x64", "x86", "arm64", "armv7",
                                                            "unknown"};
constexpr std::array<std::string_view, 6> kOsFamilies = {"windows", "android",  "macos",
                                                         "linux",   "chromeos", "unknown"};
constexpr std::array<std::string_view, 5> kNetworkTypes = {"wifi", "cellular", "ethernet", "none",
                                                           "unknown"};
constexpr std::array<std::string_view, 3> kInstallationModes = {"installed", "portable",
                                                                "unavailable"};
constexpr std::array<std::string_view, 6> kRecoveryStates = {"none",      "pending", "retrying",
                                                             "succeeded", "failed",  "unknown"};
constexpr std::array<std::string_view, 7> kCertificateStates = {
    "missing", "valid", "expiring", "renewing", "expired", "revoked", "unknown"};
constexpr std::array<std::string_view, 5> kCleanupStates = {"not_requested", "pending", "completed",
                                                            "failed", "unknown"};

// A run of 1 to `max_digits` ASCII digits at `position`, without a leading zero when
// `no_leading_zero`; its value goes to `value`.
bool ReadNumber(std::string_view text, size_t& position, size_t max_digits, bool no_leading_zero,
                int64_t& value) {
  // On success `position` stands just after the last digit, so the caller can go on to a
  // separator. The length test inside the loop stops at the first digit too many, which also keeps
  // `value` from overflowing on a long run: with a limit of 3, "1234" ends at the 4.
  const size_t start = position;
  value = 0;
  while (position < text.size() && platform::IsDigit(text[position])) {
    value = value * 10 + (text[position] - '0');
    ++position;
    if (position - start > max_digits) return false;
  }
  if (position == start) return false;
  // A lone "0" is a valid number; "01" is refused when leading zeros are not allowed.
  return !(no_leading_zero && text[start] == '0' && position - start > 1);
}

bool IsAppVersion(std::string_view text) {
  constexpr std::array<std::pair<size_t, int64_t>, 3> kParts = {{{3, 255}, {3, 255}, {5, 65535}}};
  size_t position = 0;
  for (size_t i = 0; i < kParts.size(); ++i) {
    // The bounds test comes first, so the dot is read, and stepped over, only when a character is
    // left.
    if (i > 0 && (position >= text.size() || text[position++] != '.')) return false;
    int64_t value = 0;
    if (!ReadNumber(text, position, kParts[i].first, true, value) || value > kParts[i].second) {
      return false;
    }
  }
  return position == text.size();
}

// "^[0-9]{1,5}(\.[0-9]{1,5}){0,3}$"
bool IsComponentVersion(std::string_view text) {
  size_t position = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0 && (position >= text.size() || text[position++] != '.')) return false;
    int64_t value = 0;
    if (!ReadNumber(text, position, 5, false, value)) return false;
    // Success is possible only right after a number, so "1." fails in the next round for lack of
    // digits, and "1.2.3.4.5" leaves the loop with text remaining. Leading zeros are fine here:
    // "2.06" passes.
    if (position == text.size()) return true;
  }
  return false;
}

// Always optional: absent and null both pass, while an empty text is refused because a first
// number is needed.
void ComponentVersion(const Json& object, std::string_view key) {
  const Json* value = FindMember(object, key);
  if (value == nullptr || value->is_null()) return;
  if (!value->is_string() || !IsComponentVersion(value->get_ref<const std::string&>())) Refuse();
}

// No member is required, so an empty object is a valid environment.
void Environment(const Json& fragment) {
  const Json& environment = Object(fragment);
  Keys(environment, {"architecture", "os_family", "os_major", "network_type", "windows_build",
                     "installation_mode", "engine_version", "driver_version"});
  Enum(environment, "architecture", kArchitectures);
  Enum(environment, "os_family", kOsFamilies);
  Int(environment, "os_major", 1, 100);
  Enum(environment, "network_type", kNetworkTypes);
  Int(environment, "windows_build", 1, 10000000);
  Enum(environment, "installation_mode", kInstallationModes);
  ComponentVersion(environment, "engine_version");
  ComponentVersion(environment, "driver_version");
}

// Accepts each family at most once and in either order; an empty list passes too.
void IpFamilies(const Json& snapshot) {
  const Json* families = FindMember(snapshot, "ip_families");
  if (families == nullptr || families->is_null()) return;
  if (!families->is_array() || families->size() > 2) Refuse();
  bool seen_ipv4 = false;
  bool seen_ipv6 = false;
  for (const Json& family : *families) {
    // Picks the flag before the entry's type is known. Anything other than "ipv4" lands on the
    // ipv6 flag, but the next line refuses it unless it really is "ipv6". For ["ipv4", "ipv4"] the
    // second round finds its flag already set and refuses.
    bool& seen = family == "ipv4" ? seen_ipv4 : seen_ipv6;
    if (!family.is_string() || (family != "ipv4" && family != "ipv6") || seen) Refuse();
    seen = true;
  }
}

// Every member is optional, so a partial snapshot is valid. The key list and the checks below must
// be kept in step: a key checked but not listed is refused, and one listed but not checked is
// accepted with whatever Walk allows.
void Snapshot(const Json& fragment) {
  const Json& snapshot = Object(fragment);
  Keys(snapshot, {"phase", "ip_families", "kill_switch_requested", "kill_switch_verified",
                  "traffic_blocked", "owned_by_another_user", "handshake_age_ms",
                  "connection_duration_ms", "freshness_ms", "bytes_sent", "bytes_received",
                  "reconnect_count", "recovery_state", "certificate_state", "cleanup_state"});
  Enum(snapshot, "phase", kReportStages);
  IpFamilies(snapshot);
  for (const std::string_view key : {"kill_switch_requested", "kill_switch_verified",
                                     "traffic_blocked", "owned_by_another_user"}) {
    Bool(snapshot, key);
  }
  for (const std::string_view key :
       {"handshake_age_ms", "connection_duration_ms", "freshness_ms"}) {
    Int(snapshot, key, 0, kMaxDurationMs);
  }
  Int(snapshot, "bytes_sent", 0, kMaxSafeInteger);
  Int(snapshot, "bytes_received", 0, kMaxSafeInteger);
  Int(snapshot, "reconnect_count", 0, kMaxCount);
  Enum(snapshot, "recovery_state", kRecoveryStates);
  Enum(snapshot, "certificate_state", kCertificateStates);
  Enum(snapshot, "cleanup_state", kCleanupStates);
}

// Runs as a List callback, which has already made sure that `check` is an object.
void Check(const Json& check) {
  Keys(check, {"id", "result", "code", "duration_ms", "age_ms"});
  Enum(check, "id", kCheckIds, Presence::kRequired);
  Enum(check, "result", kOutcomes, Presence::kRequired);
  Code(check, "code");
  Int(check, "duration_ms", 0, kMaxDurationMs);
  Int(check, "age_ms", 0, kMaxDurationMs);
}

// The four required members also make the at() calls below sound, since at() on a missing key
// would throw the library's exception instead of FormatError. The rule on outcomes works one way:
// "failed" with "after" set to "passed" is accepted.
void Repair(const Json& repair) {
  Keys(repair, {"id", "before", "after", "result", "code", "duration_ms"});
  Enum(repair, "id", kRepairIds, Presence::kRequired);
  Enum(repair, "before", kOutcomes, Presence::kRequired);
  Enum(repair, "after", kOutcomes, Presence::kRequired);
  Enum(repair, "result", kOutcomes, Presence::kRequired);
  // A repair that passed left the check passing.
  if (repair.at("result") == "passed" && repair.at("after") != "passed") Refuse();
  Code(repair, "code");
  Int(repair, "duration_ms", 0, kMaxDurationMs);
}

// The "support" member is not judged here but handed to the given check, and only when it is there
// and not null.
void Windows(const Json& fragment, DiagnosticSupportCheck support) {
  const Json& windows = Object(fragment);
  Keys(windows, {"engine_connect_ms", "configuration_ms", "validation_ms", "dco_enabled",
                 "dco_failures", "postconditions_mask", "configured_ipv4_count",
                 "configured_ipv6_count", "first_error", "last_error", "support"});
  for (const std::string_view key : {"engine_connect_ms", "configuration_ms", "validation_ms"}) {
    Int(windows, key, 0, kMaxDurationMs);
  }
  Bool(windows, "dco_enabled");
  Int(windows, "dco_failures", 0, kMaxCount);
  Int(windows, "postconditions_mask", 0, kMaxUint32);
  Int(windows, "configured_ipv4_count", 0, 1000);
  Int(windows, "configured_ipv6_count", 0, 1000);
  Code(windows, "first_error");
  Code(windows, "last_error");
  if (Present(windows, "support")) support(windows.at("support"));
}

}  // namespace

// Also callable on its own, so it tests for an object itself instead of relying on the caller.
void ValidateDiagnosticError(const Json& object) {
  const Json& error = Object(object);
  Keys(error, {"domain", "code", "operation", "stage", "http_status", "native"});
  Enum(error, "domain", kErrorDomains, Presence::kRequired);
  Code(error, "code", Presence::kRequired);
  Enum(error, "operation", kErrorOperations, Presence::kRequired);
  Enum(error, "stage", kReportStages, Presence::kRequired);
  Int(error, "http_status", 100, 599);
  // Must stay behind the checks above, because it ends the function; a null "native" counts as
  // none.
  if (!Present(error, "native")) return;
  const Json& native = Object(error.at("native"));
  Keys(native, {"domain", "code"});
  Enum(native, "domain", kNativeErrorDomains, Presence::kRequired);
  // Admits both spellings of a 32-bit code: 0x80004005 may be written as 2147500037 or as
  // -2147467259.
  Int(native, "code", kMinInt32, kMaxUint32, Presence::kRequired);
}

// The offset is bounded to ten minutes (600000 ms), while a duration may reach seven days. Span
// ids are checked for range only; a parent id is not looked up among the other events.
void ValidateDiagnosticEvent(const Json& object) {
  const Json& event = Object(object);
  Keys(event, {"source", "stage", "event", "offset_ms", "duration_ms", "code", "http_status",
               "span_id", "parent_span_id"});
  Enum(event, "source", kEventSources, Presence::kRequired);
  Enum(event, "stage", kReportStages, Presence::kRequired);
  Enum(event, "event", kEventKinds, Presence::kRequired);
  Int(event, "offset_ms", 0, 600000, Presence::kRequired);
  Int(event, "duration_ms", 0, kMaxDurationMs);
  Code(event, "code");
  Int(event, "http_status", 100, 599);
  Int(event, "span_id", 0, 2000);
  Int(event, "parent_span_id", 0, 2000);
}

// Puts no limit on the other keys of `object`, which is what lets an object other than a report
// carry these parts. It does not run Walk either; ValidateDiagnosticReport does that beforehand.
void ValidateDiagnosticFragments(const Json& object, DiagnosticSupportCheck support) {
  if (Present(object, "environment")) Environment(object.at("environment"));
  if (Present(object, "snapshot")) Snapshot(object.at("snapshot"));
  List(object, "checks", 64, Check);
  List(object, "repairs", 32, Repair);
  if (Present(object, "windows")) Windows(object.at("windows"), support);
}

void ValidateDiagnosticReport(const Json& report, DiagnosticSupportCheck support) {
  // Comes first so that the steps below work on a tree whose depth, texts and lists are already
  // bounded. A bare number or text can pass it, hence the object test that follows.
  Walk(report, 0);
  if (!report.is_object()) Refuse();
  Keys(report,
       {"schema_version", "report_id",   "report_type",   "platform", "app_version", "app_build",
        "created_at",     "consent",     "protocol",      "state",    "occurrences", "error",
        "duration_ms",    "environment", "snapshot",      "checks",   "windows",     "repairs",
        "events",         "truncated",   "dropped_events"});
  // Equal bounds pin the version to 1.
  Int(report, "schema_version", 1, 1, Presence::kRequired);
  const std::optional<std::string> report_id = TextMember(report, "report_id");
  if (!report_id || !IsDiagnosticId(*report_id)) Refuse();
  // An empty optional compares unequal to a text, so one test refuses both a missing value and a
  // different one.
  if (TextMember(report, "platform") != "windows") Refuse();
  Enum(report, "report_type", kReportTypes, Presence::kRequired);
  // With the type already held to two values, not simple means full from here on.
  const bool simple = report.at("report_type") == "simple";

  const std::optional<std::string> app_version = TextMember(report, "app_version");
  if (!app_version || !IsAppVersion(*app_version)) Refuse();

  Int(report, "app_build", 0, kMaxInt32);
  if (!Present(report, "created_at")) Refuse();
  Date(report.at("created_at"));

  if (!Present(report, "consent")) Refuse();
  const Json& consent = Object(report.at("consent"));
  Keys(consent, {"mode", "notice_version"});
  if (simple) {
    Enum(consent, "mode", kSimpleConsent, Presence::kRequired);
  } else {
    Enum(consent, "mode", kFullConsent, Presence::kRequired);
  }
  Int(consent, "notice_version", 1, 1, Presence::kRequired);

  Enum(report, "protocol", kReportProtocols);
  Enum(report, "state", kReportStates, Presence::kRequired);
  Int(report, "occurrences", 1, kMaxCount, Presence::kRequired);

  // An error is the substance of a simple report; a full one may come without.
  if (simple && !Present(report, "error")) Refuse();
  if (Present(report, "error")) ValidateDiagnosticError(report.at("error"));

  Int(report, "duration_ms", 0, kMaxDurationMs);
  Bool(report, "truncated", Presence::kRequired);
  Int(report, "dropped_events", 0, kMaxCount, Presence::kRequired);
  const bool truncated = report.at("truncated").get<bool>();
  // Dropped events imply truncation, not the reverse: 5 dropped with "truncated" false is refused,
  // while a full report may be truncated with 0 dropped.
  if (report.at("dropped_events") != 0 && !truncated) Refuse();

  if (simple) {
    // A simple report is one error, small: nothing that could carry a run's detail.
    if (truncated || report.at("dropped_events") != 0) Refuse();
    for (const std::string_view key : {"snapshot", "checks", "events", "repairs", "windows"}) {
      // Tests for the key itself, not with Present, so even "events": null is refused in a simple
      // report, although null counts as absent elsewhere.
      if (report.contains(key)) Refuse();
    }
  }
  // For a simple report only "environment" can still be present at this point.
  ValidateDiagnosticFragments(report, support);
  List(report, "events", 2000, ValidateDiagnosticEvent);
}

}  // namespace kivovpn::app
