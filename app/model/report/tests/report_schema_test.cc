/*
 * Checks the rules that decide whether a JSON report is valid. Each row names a base report, full
 * or simple, a change to make to it, and whether the outcome must still pass; ExpectCases builds
 * the base, applies the change and calls ValidateDiagnosticReport. A permissive support checker is
 * passed there so that depth and size rules can be reached inside the bundle, and the last test
 * leaves it out to meet the default checker. Since refusals carry the same message, a row should
 * break just one rule.
 */
#include "app/model/report/report_schema.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>

#include "app/runtime/failure.h"

namespace kivovpn::app {
namespace {

// Stands in for the support evidence checker, so the general rules can be shown inside the one
// member whose contents are open.
void AcceptAnySupport(const Json&) {}

// Holds at least one check, repair and event, so rows can alter or repeat element 0. Two values
// already sit on a bound: the native code is the lowest allowed, -2147483648, and the span id the
// highest, 2000.
Json FullReport() {
  return Json::parse(R"({"schema_version":1,"report_id":"0f8fad5b-d9cb-469f-a165-70867728950e",
    "report_type":"full","platform":"windows","app_version":"1.0.17",
    "created_at":"2026-12-16T09:30:05.000Z","consent":{"mode":"manual","notice_version":1},
    "protocol":"openvpn","state":"connecting","occurrences":1,
    "error":{"domain":"tunnel","code":"network_error","operation":"connect","stage":"handshake",
             "native":{"domain":"errno","code":-2147483648}},
    "environment":{"architecture":"arm64","engine_version":"1"},
    "snapshot":{"phase":"dns_apply","ip_families":["ipv4","ipv6"]},
    "checks":[{"id":"kill_switch","result":"passed"}],
    "windows":{"validation_ms":0,"last_error":"network_error"},
    "repairs":[{"id":"cleanup","before":"failed","after":"failed","result":"failed"}],
    "events":[{"source":"ui","stage":"completed","event":"info","offset_ms":5,"span_id":2000}],
    "truncated":false,"dropped_events":0})");
}

// Has no protocol member, which shows that it is optional. The version and the occurrence count
// are at their upper bounds, and the time has no fraction.
Json SimpleReport() {
  return Json::parse(R"({"schema_version":1,"report_id":"0f8fad5b-d9cb-469f-a165-70867728950e",
    "report_type":"simple","platform":"windows","app_version":"255.255.65535",
    "created_at":"2026-12-16T09:30:05Z","consent":{"mode":"automatic_opt_in","notice_version":1},
    "state":"error","occurrences":1000000,
    "error":{"domain":"api","code":"network_error","operation":"refresh","stage":"api_request"},
    "environment":{"os_family":"windows"},"truncated":false,"dropped_events":0})");
}

using Change = std::function<void(Json&)>;

// The key is copied into a string because the returned change runs later, when a viewed text might
// be gone. An existing member is overwritten and a missing one added.
Change Set(std::string_view key, Json value) {
  return [key = std::string(key), value](Json& r) { r[key] = value; };
}
// Removing a member differs from setting it to null, and some rules tell the two apart.
Change Erase(std::string_view key) {
  return [key = std::string(key)](Json& r) { r.erase(key); };
}
// Reaches one level down. The rows use it on objects the base report already has, so the other
// members there stay valid.
Change SetIn(std::string_view object, std::string_view key, Json value) {
  return [object = std::string(object), key = std::string(key), value](Json& r) {
    r[object][key] = value;
  };
}
// Meant for the full report: a simple one may not have a windows member, so the row would fail for
// that reason instead.
Change SetSupport(Json value) {
  return [value](Json& r) { r["windows"]["support"] = value; };
}

// A value `levels` lists deep inside the support bundle (which is itself at depth 2).
Json Nested(int levels) {
  Json value = 1;
  // Each pass wraps the value in a one-item array: two levels give [[1]]. With the outermost array
  // at depth 2, the number ends at depth 2 + levels, so 10 levels reach the permitted 12 and 11
  // reach 13.
  for (int i = 0; i < levels; ++i) value = Json::array({value});
  return value;
}

struct Case {
  std::string_view name;
  // Picks the base report: simple when true, full when false. Many limits hold for both, but
  // consent, truncation and the allowed members depend on the kind.
  bool simple;
  Change change;
  bool accepted;
};

// Runs a table against the validator. A row that must pass fails on any exception; one that must
// be refused fails if nothing is thrown or the message differs.
void ExpectCases(std::span<const Case> cases) {
  for (const Case& c : cases) {
    // Built anew for each row, so a change never leaks into the next.
    Json report = c.simple ? SimpleReport() : FullReport();
    c.change(report);
    if (c.accepted) {
      EXPECT_NO_THROW(ValidateDiagnosticReport(report, AcceptAnySupport)) << c.name;
    } else {
      // Written out so the message can be checked as well as the type. The text is the same for
      // each refusal, so the row's name is the only hint at which rule was meant.
      try {
        ValidateDiagnosticReport(report, AcceptAnySupport);
        ADD_FAILURE() << c.name << " was accepted";
      } catch (const FormatError& error) {
        EXPECT_STREQ(error.what(), "Invalid structured diagnostic.") << c.name;
      }
    }
  }
}

// For a simple report, null still counts as present for the snapshot, checks, events, repairs and
// windows members and is refused, yet a null environment passes. A null error is as bad as a
// missing one there, while a full report may do without an error.
TEST(ValidateDiagnosticReport, KindsConsentAndCounters) {
  const Case kCases[] = {
      {"full as built", false, [](Json&) {}, true},
      {"simple as built", true, [](Json&) {}, true},
      {"simple truncated", true, Set("truncated", true), false},
      {"simple with a dropped event", true,
       [](Json& r) {
         // Both fields are set so that they agree with each other; the refusal then comes from the
         // report being simple.
         r["truncated"] = true;
         r["dropped_events"] = 1;
       },
       false},
      {"simple with snapshot", true, Set("snapshot", Json::object()), false},
      {"simple with null snapshot", true, Set("snapshot", nullptr), false},
      {"simple with null checks", true, Set("checks", nullptr), false},
      {"simple with null events", true, Set("events", nullptr), false},
      {"simple with null repairs", true, Set("repairs", nullptr), false},
      {"simple with null windows", true, Set("windows", nullptr), false},
      {"simple without error", true, Erase("error"), false},
      {"simple with null error", true, Set("error", nullptr), false},
      {"simple with null environment", true, Set("environment", nullptr), true},
      {"full under automatic consent", false, SetIn("consent", "mode", "automatic_opt_in"), false},
      {"full under manual consent without error", false, Erase("error"), true},
      {"simple under manual consent", true, SetIn("consent", "mode", "manual"), true},
      {"consent with a third key", false, SetIn("consent", "note", 1), false},
      {"notice version 2", false, SetIn("consent", "notice_version", 2), false},
      {"no consent", false, Erase("consent"), false},
      {"dropped 3 not truncated, full", false, Set("dropped_events", 3), false},
      {"dropped 3 not truncated, simple", true, Set("dropped_events", 3), false},
      {"dropped 3 truncated, full", false,
       [](Json& r) {
         // The same pairing in a full report is valid, which shows that the flag is what permits a
         // dropped count.
         r["truncated"] = true;
         r["dropped_events"] = 3;
       },
       true},
      {"truncated missing", false, Erase("truncated"), false},
      {"truncated as 0", false, Set("truncated", 0), false},
      {"occurrences 0", false, Set("occurrences", 0), false},
      {"occurrences 1000001", false, Set("occurrences", 1000001), false},
      {"schema version 2", false, Set("schema_version", 2), false},
      {"schema version true", false, Set("schema_version", true), false},
      {"platform linux", false, Set("platform", "linux"), false},
      {"type partial", false, Set("report_type", "partial"), false},
      {"upper-case id", false, Set("report_id", "0F8FAD5B-D9CB-469F-A165-70867728950E"), false},
      {"all-zero id", false, Set("report_id", "00000000-0000-0000-0000-000000000000"), false},
      {"unknown state", false, Set("state", "idle"), false},
      {"no state", false, Erase("state"), false},
      {"null protocol", false, Set("protocol", nullptr), true},
      {"unknown key", false, Set("note", "x"), false},
      {"app build at its top", false, Set("app_build", 2147483647), true},
      {"app build above", false, Set("app_build", 2147483648LL), false},
      {"duration a week", false, Set("duration_ms", 604800000), true},
      {"duration above a week", false, Set("duration_ms", 604800001), false},
  };
  ExpectCases(kCases);
}

// Version numbers run up to 255, 255 and 65535, with no leading zeros and exactly three parts.
// Times are judged in UTC: 00:30 at +01:00 on 1 January 2000 is still 1999 and fails.
TEST(ValidateDiagnosticReport, VersionAndCreationTime) {
  const Case kCases[] = {
      {"1.0.17", true, Set("app_version", "1.0.17"), true},
      {"0.0.0", true, Set("app_version", "0.0.0"), true},
      {"01.0.17", true, Set("app_version", "01.0.17"), false},
      {"1.0", true, Set("app_version", "1.0"), false},
      {"256.0.0", true, Set("app_version", "256.0.0"), false},
      {"1.256.0", true, Set("app_version", "1.256.0"), false},
      {"1.0.65536", true, Set("app_version", "1.0.65536"), false},
      {"1.0.17.1", true, Set("app_version", "1.0.17.1"), false},
      {"1.0.17 with a space", true, Set("app_version", "1.0.17 "), false},
      {"1.0.0017", true, Set("app_version", "1.0.0017"), false},
      {"version as a number", true, Set("app_version", 1), false},
      {"30 February", true, Set("created_at", "2024-02-30T10:00:00Z"), false},
      {"29 February of a leap year", true, Set("created_at", "2024-02-29T10:00:00Z"), true},
      {"hour 24", true, Set("created_at", "2024-01-01T24:00:00Z"), false},
      {"2000 in UTC", true, Set("created_at", "1999-12-31T23:30:00-01:00"), true},
      {"2101 in UTC", true, Set("created_at", "2100-12-31T23:30:00-01:00"), false},
      {"1999 in UTC", true, Set("created_at", "2000-01-01T00:30:00+01:00"), false},
      {"offset minute 60", true, Set("created_at", "2024-01-01T10:00:00+01:60"), false},
      {"nine fraction digits", true, Set("created_at", "2024-01-01T10:00:00.123456789Z"), true},
      {"no zone", true, Set("created_at", "2024-01-01T10:00:00"), false},
      {"null time", true, Set("created_at", nullptr), false},
  };
  ExpectCases(kCases);
}

// These limits apply wherever a value sits, so most rows place it in the support bundle. Integers
// must fit a signed 64-bit number, and a float is refused by its type, even when it is whole like
// 2.0.
TEST(ValidateDiagnosticReport, GeneralRulesOverEveryValue) {
  // Limits come in pairs, the last accepted value and the first refused: texts of 128 and 129
  // bytes, keys of 64 and 65, lists of 2,000 and 2,001 items.
  const Case kCases[] = {
      {"float 1.5", false, Set("occurrences", 1.5), false},
      {"float 2.0", false, Set("occurrences", 2.0), false},
      {"float deep in support", false, SetSupport({{"a", {1, 2.0}}}), false},
      {"integer above 64 bits", false, SetSupport({{"a", 9223372036854775808ULL}}), false},
      {"largest 64-bit integer", false, SetSupport({{"a", 9223372036854775807LL}}), true},
      {"128 bytes of text", false, SetSupport({{"a", std::string(128, 'x')}}), true},
      {"129 bytes: 43 three-byte characters", false,
       [](Json& r) {
         std::string text;
         // Each character takes three bytes in UTF-8, so 43 of them make 129 bytes. A limit
         // counted in characters would let this text through.
         for (int i = 0; i < 43; ++i) text += "€";
         r["windows"]["support"] = {{"a", text}};
       },
       false},
      {"a NUL in a text", false, SetSupport({{"a", std::string("a\0b", 3)}}), false},
      {"a 64-byte key", false, SetSupport({{std::string(64, 'k'), 1}}), true},
      {"a 65-byte key", false, SetSupport({{std::string(65, 'k'), 1}}), false},
      {"2,000 items", false, SetSupport({{"a", Json(std::vector<int>(2000, 1))}}), true},
      {"2,001 items", false, SetSupport({{"a", Json(std::vector<int>(2001, 1))}}), false},
      {"2,001 events", false,
       [](Json& r) { r["events"] = Json(std::vector<Json>(2001, r["events"][0])); }, false},
      {"depth 12", false, SetSupport(Nested(10)), true},
      {"depth 13", false, SetSupport(Nested(11)), false},
  };
  ExpectCases(kCases);
}

// Covers the rules inside single members. Address families may not repeat, byte counts stop at
// 2^53 - 1, and lists have their own caps below the general 2,000: 32 repairs pass and 33 do not,
// and 65 checks are too many.
TEST(ValidateDiagnosticReport, FragmentsEventsAndError) {
  // Version texts follow different rules by member: an engine version may have a single part and
  // leading zeros ("00001.0"), which app_version refuses. An error status of 600 is refused here,
  // although DiagnosticError would have left it out.
  const Case kCases[] = {
      {"only ipv6", false, SetIn("snapshot", "ip_families", {"ipv6"}), true},
      {"ipv4 twice", false, SetIn("snapshot", "ip_families", {"ipv4", "ipv4"}), false},
      {"three families", false, SetIn("snapshot", "ip_families", {"ipv4", "ipv6", "ipv4"}), false},
      {"a family not a text", false, SetIn("snapshot", "ip_families", {4}), false},
      {"bytes 2^53 - 1", false, SetIn("snapshot", "bytes_sent", 9007199254740991LL), true},
      {"bytes 2^53", false, SetIn("snapshot", "bytes_sent", 9007199254740992LL), false},
      {"repair passed but after failed", false,
       [](Json& r) { r["repairs"][0]["result"] = "passed"; }, false},
      {"repair passed and after passed", false,
       [](Json& r) {
         // A repair can only have passed if its state afterwards is also "passed". The base report
         // has "failed" there, so both members must change.
         r["repairs"][0]["result"] = "passed";
         r["repairs"][0]["after"] = "passed";
       },
       true},
      {"33 repairs", false,
       [](Json& r) { r["repairs"] = Json(std::vector<Json>(33, r["repairs"][0])); }, false},
      {"32 repairs", false,
       [](Json& r) { r["repairs"] = Json(std::vector<Json>(32, r["repairs"][0])); }, true},
      {"65 checks", false,
       [](Json& r) { r["checks"] = Json(std::vector<Json>(65, r["checks"][0])); }, false},
      {"a check that is not an object", false, Set("checks", {"dns"}), false},
      {"a check without a result", false, [](Json& r) { r["checks"][0].erase("result"); }, false},
      {"a check code outside the known codes", false,
       [](Json& r) { r["checks"][0]["code"] = "made_up"; }, false},
      {"environment build 0", false, SetIn("environment", "windows_build", 0), false},
      {"engine version of five parts", false, SetIn("environment", "engine_version", "1.2.3.4.5"),
       false},
      {"engine version of six digits", false, SetIn("environment", "engine_version", "123456"),
       false},
      {"engine version 00001.0", false, SetIn("environment", "engine_version", "00001.0"), true},
      {"environment not an object", false, Set("environment", "x64"), false},
      {"an unknown environment key", false, SetIn("environment", "cpu", "x64"), false},
      {"windows mask 2^32", false, SetIn("windows", "postconditions_mask", 4294967296LL), false},
      {"windows 1001 addresses", false, SetIn("windows", "configured_ipv4_count", 1001), false},
      {"an event at 600,001 ms", false, [](Json& r) { r["events"][0]["offset_ms"] = 600001; },
       false},
      {"an event without offset", false, [](Json& r) { r["events"][0].erase("offset_ms"); }, false},
      {"an event from nowhere", false, [](Json& r) { r["events"][0]["source"] = "server"; }, false},
      {"span 2001", false, [](Json& r) { r["events"][0]["span_id"] = 2001; }, false},
      {"error status 600", false, SetIn("error", "http_status", 600), false},
      {"error status 100", false, SetIn("error", "http_status", 100), true},
      {"error code unknown", false, SetIn("error", "code", "not_a_code"), false},
      {"error domain proxy", false, SetIn("error", "domain", "proxy"), true},
      {"native without code", false, SetIn("error", "native", {{"domain", "win32"}}), false},
      {"native code 2^32", false,
       SetIn("error", "native", {{"domain", "win32"}, {"code", 4294967296LL}}), false},
      {"native with a third key", false,
       SetIn("error", "native", {{"domain", "win32"}, {"code", 1}, {"text", "x"}}), false},
      {"null native", false, SetIn("error", "native", nullptr), true},
  };
  ExpectCases(kCases);
}

// Shows that the validator consults a checker of its own when the caller supplies none.
TEST(ValidateDiagnosticReport, HandsTheSupportBundleToTheEvidenceChecker) {
  Json report = FullReport();
  report["windows"]["support"] = Json::object();
  // An empty object passes under AcceptAnySupport's rules but not under the default checker's.
  EXPECT_THROW(ValidateDiagnosticReport(report), FormatError);
  // Null stands for no bundle at all, so there is nothing to refuse and the report is valid again.
  report["windows"]["support"] = nullptr;
  EXPECT_NO_THROW(ValidateDiagnosticReport(report));
}

}  // namespace
}  // namespace kivovpn::app
