// The support evidence checker on the local snapshot's shapes as the desktop client sends them,
// on single native events, and on complete bundles as the diagnostic run assembles them.
#include "app/diagnostics/evidence/diagnostic_support.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/diagnostics/evidence/tests/numeric_native_keys.h"
#include "app/model/report/report_schema.h"
#include "app/runtime/failure.h"

namespace kivovpn::app {
namespace {

// Drives the support checker through its three entry points: one turns a local snapshot into an
// observation, one cleans a single native event, and one checks a finished bundle. The builders
// return a good value of each shape, and a test usually changes one thing in its own copy and
// compares what comes back. The three answer bad input differently: a snapshot loses the failing
// section and counts it, an event loses the member or is refused as a whole, and a bundle throws.
// Many expectations compare dumped text, so the order of members is checked along with their
// values.
constexpr char kTime[] = "2026-12-16T09:30:05.123Z";

// The three fixed members and nothing else, which makes it the smallest event that passes. Cases
// add or replace members on their own copy, and a case whose member is dropped expects exactly
// this value back.
Json NativeEvent() {
  return {{"timestamp", kTime}, {"area", "wireguard"}, {"event", "connect_failed"}};
}

// The most a native log line can carry: time, area, event, code, the 32 numbers, stage, the
// three error keys, the two action keys and the last event.
Json WidestNativeEvent() {
  // Starting from the smallest event, the count is 3 + 1 code + 32 numbers + 1 stage + 3 errors +
  // 2 actions + 1 last event = 43, which is above the 40 members an event may have. Each value is
  // acceptable by itself, so width is the only ground for refusing it.
  Json event = NativeEvent();
  event["code"] = 1460;
  for (const std::string_view key : testing::kNumericNativeKeys) {
    event[std::string(key)] = 1;
  }
  event["stage"] = "connected";
  event["first_error"] = "tunnel_failure";
  event["last_error"] = "none";
  event["failure_before_stop"] = "other";
  event["first_failed_action"] = "route_create";
  event["last_action"] = "none";
  event["last_event"] = "CONNECTED";
  return event;
}

// Every section passes as written. Tests depend on details here: the reader's own count of 2
// discarded lines goes into later sums, the six top-level members go into the width case, and the
// two versions show that both four parts and three parts are accepted.
Json LocalSnapshot() {
  return Json::parse(R"({
    "schema_version": 1,
    "environment": {"installation_mode": "installed", "service_executable_present": true,
                    "runtime_executable_present": true, "binary_version": "1.0.17.0"},
    "service": {"name": "KivoVPNService", "state": "running", "query_stage": "completed",
                "process_present": true, "service_binary_matches_application": true,
                "binary_version": "1.0.17"},
    "runtime": {"presence": "present", "detection_failed": false},
    "native_log": {"status": "ok", "truncated": false, "discarded_lines": 2,
                   "events": [{"timestamp": "2026-12-16T09:30:05.123Z", "area": "broker",
                               "event": "broker_ready"}]},
    "collection_pending": false})");
}

TEST(NativeObservation, AGoodSnapshotKeepsEverySectionInItsOrder) {
  Json snapshot = LocalSnapshot();
  // Members of the sections come out in their fixed order, whatever order they arrived in.
  snapshot["service"] = Json::parse(
      R"({"binary_version":"1.0.17","query_stage":"completed","state":"running",
          "name":"KivoVPNService","win32_exit_code":0})");
  // The result has no collection_pending; a collection summary takes the last place instead. The
  // reader's 2 discarded lines stay inside native_log, while the collection's own count is 0
  // because no section failed.
  EXPECT_EQ(DiagnosticSupport::NativeObservation(snapshot).dump(),
            R"({"schema_version":1,)"
            R"("environment":{"installation_mode":"installed","service_executable_present":true,)"
            R"("runtime_executable_present":true,"binary_version":"1.0.17.0"},)"
            R"("service":{"name":"KivoVPNService","state":"running","query_stage":"completed",)"
            R"("win32_exit_code":0,"binary_version":"1.0.17"},)"
            R"("runtime":{"presence":"present","detection_failed":false},)"
            R"("native_log":{"status":"ok","truncated":false,"discarded_lines":2,"events":[)"
            R"({"timestamp":"2026-12-16T09:30:05.123Z","area":"broker","event":"broker_ready"}]},)"
            R"("collection":{"status":"ok","truncated":false,"discarded_lines":0}})");
}

// A section that breaks a rule is left out and adds one to the collection's discarded_lines, and
// the other sections still come through. The status becomes rejected, unless the snapshot carries
// a usable collection error, which gives read_failed and its number.
TEST(NativeObservation, FailingSectionsAreCountedNotFatal) {
  using Change = std::function<void(Json&)>;
  const struct {
    std::string_view name;
    Change change;
    std::string_view absent;  // the section left out, if any
    // Expected dump of the collection summary, compared as text, so the place of win32_error after
    // discarded_lines matters too.
    std::string collection;
    // Left at nullopt when the row says nothing about the log, and the loop then skips that
    // comparison. Rows that reject the log set it, because a rejected log is replaced by an empty
    // one and does not disappear as the other sections do.
    std::optional<std::string> native_log = std::nullopt;
  } kCases[] = {
      {"no service, collection error 574",
       [](Json& s) {
         // Two separate effects in one row: the missing service accounts for the 1 discarded line,
         // and the error number decides the status. A null error, in a later row, counts as no
         // error at all.
         s.erase("service");
         s["collection_error"] = 574;
       },
       "service",
       R"({"status":"read_failed","truncated":false,"discarded_lines":1,"win32_error":574})"},
      {"129 native events",
       [](Json& s) {
         s["native_log"]["events"] = Json::array();
         // Each of the 129 events is good, so only their number can reject the log. The list is
         // then emptied, not cut to fit, and its discarded_lines is 1: the 2 the reader had
         // reported are not carried over.
         for (int i = 0; i < 129; ++i) s["native_log"]["events"].push_back(NativeEvent());
       },
       "", R"({"status":"rejected","truncated":false,"discarded_lines":1})",
       R"({"status":"rejected","truncated":false,"discarded_lines":1,"events":[]})"},
      {"native log without events", [](Json& s) { s["native_log"].erase("events"); }, "",
       R"({"status":"rejected","truncated":false,"discarded_lines":1})",
       R"({"status":"rejected","truncated":false,"discarded_lines":1,"events":[]})"},
      {"another service name", [](Json& s) { s["service"]["name"] = "KivoVPN"; }, "service",
       R"({"status":"rejected","truncated":false,"discarded_lines":1})"},
      {"a service state out of its set", [](Json& s) { s["service"]["state"] = "starting"; },
       "service", R"({"status":"rejected","truncated":false,"discarded_lines":1})"},
      {"an unknown environment key", [](Json& s) { s["environment"]["arch"] = "x64"; },
       "environment", R"({"status":"rejected","truncated":false,"discarded_lines":1})"},
      {"a version of five parts", [](Json& s) { s["environment"]["binary_version"] = "1.2.3.4.5"; },
       "environment", R"({"status":"rejected","truncated":false,"discarded_lines":1})"},
      {"a Windows error above 32 bits", [](Json& s) { s["runtime"]["win32_error"] = 4294967296LL; },
       "runtime", R"({"status":"rejected","truncated":false,"discarded_lines":1})"},
      {"runtime presence missing", [](Json& s) { s["runtime"] = Json::object(); }, "runtime",
       R"({"status":"rejected","truncated":false,"discarded_lines":1})"},
      {"a negative collection error", [](Json& s) { s["collection_error"] = -1; }, "",
       R"({"status":"rejected","truncated":false,"discarded_lines":1})"},
      {"a null collection error", [](Json& s) { s["collection_error"] = nullptr; }, "",
       R"({"status":"ok","truncated":false,"discarded_lines":0})"},
      {"everything missing",
       [](Json& s) {
         // The schema version stays because without it the call would throw. Environment, service,
         // runtime and native_log are then missing, which gives the 4 discarded lines; the log
         // still appears in its rejected form.
         s = Json{{"schema_version", 1}};
       },
       "service", R"({"status":"rejected","truncated":false,"discarded_lines":4})",
       R"({"status":"rejected","truncated":false,"discarded_lines":1,"events":[]})"},
  };
  for (const auto& c : kCases) {
    // A fresh snapshot for each row, so that one change cannot leak into the next case.
    Json snapshot = LocalSnapshot();
    c.change(snapshot);
    const Json observation = DiagnosticSupport::NativeObservation(snapshot);
    EXPECT_EQ(observation.at("collection").dump(), c.collection) << c.name;
    // An empty name means the row expects no section to go missing, so there is nothing to look
    // up.
    if (!c.absent.empty()) {
      EXPECT_FALSE(observation.contains(c.absent)) << c.name;
    }
    if (c.native_log) {
      EXPECT_EQ(observation.at("native_log").dump(), *c.native_log) << c.name;
    }
  }
}

// Tells two outcomes apart: an event that is too wide or has an impossible time goes completely
// and is counted, while an event with one bad member loses only that member and is not counted.
TEST(NativeObservation, EventsThatAreNotNativeAreDroppedAndCounted) {
  Json snapshot = LocalSnapshot();
  Json wide = WidestNativeEvent();
  // Guards the premise of the test. If the shared key list changed length, the event would no
  // longer be three members over the limit and the 40-member copy below would be wrong too.
  ASSERT_EQ(wide.size(), 43u);
  Json forty = WidestNativeEvent();
  // Taking away three numbers leaves 43 - 3 = 40 members, the widest event that is still kept. It
  // has to come back whole.
  for (const char* key : {"stats_reads", "rx_bytes", "tx_bytes"}) forty.erase(key);
  Json year_1999 = NativeEvent();
  year_1999["timestamp"] = "1999-12-31T23:59:59.999Z";
  Json big_code = NativeEvent();
  // This is 2 to the power 32, one more than 32 bits can hold. The code is dropped and the event
  // stays, so it comes back equal to the plain event.
  big_code["code"] = 4294967296LL;
  Json reconnecting = NativeEvent();
  reconnecting["last_event"] = "RECONNECTING";
  Json unknown_state = NativeEvent();
  unknown_state["last_event"] = "unknown";
  snapshot["native_log"]["events"] = {wide,     forty,        year_1999,
                                      big_code, reconnecting, unknown_state};
  // The counter is a running total with no reset here, so the test takes the difference across one
  // call and does not depend on what ran before it.
  const uint64_t oversized_before = DiagnosticSupport::OversizedNativeEventsDropped();
  const Json log = DiagnosticSupport::NativeObservation(snapshot).at("native_log");
  // The 43-member event alone is counted as too wide.
  EXPECT_EQ(DiagnosticSupport::OversizedNativeEventsDropped() - oversized_before, 1u);
  // 2 discarded by the reader, the 43-member event and the 1999 one here.
  EXPECT_EQ(log.at("discarded_lines"), 4);
  // Six events went in and two were dropped. This has to be an ASSERT because the lines below
  // index the list up to 3. The survivors keep their input order.
  ASSERT_EQ(log.at("events").size(), 4u);
  EXPECT_EQ(log.at("events")[0], forty);
  EXPECT_EQ(log.at("events")[1], NativeEvent());
  EXPECT_EQ(log.at("events")[2], reconnecting);
  EXPECT_EQ(log.at("events")[3], unknown_state);
}

TEST(NativeObservation, DiscardedLinesStayWithinTheirBound) {
  Json snapshot = LocalSnapshot();
  // The count is already at its highest value when the 1999 event is dropped. Adding one would
  // give 1000001, a number that Validate refuses in a summary, so the sum has to stop at the
  // bound.
  snapshot["native_log"]["discarded_lines"] = 1000000;
  Json year_1999 = NativeEvent();
  year_1999["timestamp"] = "1999-12-31T23:59:59.999Z";
  snapshot["native_log"]["events"] = Json::array({year_1999});
  EXPECT_EQ(DiagnosticSupport::NativeObservation(snapshot).at("native_log").at("discarded_lines"),
            1000000);
}

// Faults of the snapshot itself, as opposed to faults inside a section, throw and return no
// partial observation: a wrong, textual or missing schema version, a collection still pending, too
// many members, or a value that is not an object.
TEST(NativeObservation, OnlyTheSnapshotsOwnShapeFailsTheWhole) {
  const std::function<void(Json&)> kRefused[] = {
      [](Json& s) { s["schema_version"] = 2; },
      [](Json& s) { s["schema_version"] = "1"; },
      [](Json& s) { s.erase("schema_version"); },
      [](Json& s) { s["collection_pending"] = true; },
      [](Json& s) {
        // The six members of the good snapshot and these 35 make 41.
        for (int i = 0; i < 35; ++i) s["extra_" + std::to_string(i)] = i;
      },
      [](Json& s) { s = Json::array(); },
  };
  for (const auto& change : kRefused) {
    Json snapshot = LocalSnapshot();
    change(snapshot);
    try {
      // The result is ignored because the call must throw. The next line runs only if it returned,
      // and it prints the snapshot since these cases have no names. An exception of another type
      // is not caught here and fails the test through the framework.
      DiagnosticSupport::NativeObservation(snapshot);
      ADD_FAILURE() << snapshot.dump();
    } catch (const FormatError& error) {
      EXPECT_EQ(error.message(), "Invalid complete diagnostic evidence.");
    }
  }
}

TEST(NativeObservation, ReadsTheChannelsTypedValue) {
  using codec::TypedValue;
  using codec::TypedValueList;
  using codec::TypedValueMap;
  // The same rules must hold when the snapshot arrives as the codec's value and not as JSON.
  // Integers come in both widths, 32 and 64 bits, and both have to end up as plain numbers.
  const TypedValue snapshot(
      TypedValueMap{{"schema_version", int32_t{1}},
                    {"runtime", TypedValueMap{{"presence", "absent"}, {"win32_error", int64_t{2}}}},
                    {"native_log", TypedValueMap{{"status", "absent"},
                                                 {"win32_error", int32_t{3}},
                                                 {"truncated", false},
                                                 {"discarded_lines", int32_t{0}},
                                                 {"events", TypedValueList{}}}},
                    {"collection_pending", false}});
  const Json observation = DiagnosticSupport::NativeObservation(snapshot);
  EXPECT_EQ(observation.at("runtime").dump(), R"({"presence":"absent","win32_error":2})");
  // The reader put win32_error second; the observation writes it after discarded_lines. An absent
  // log with an error and no events is accepted as it is, not rejected.
  EXPECT_EQ(observation.at("native_log").dump(),
            R"({"status":"absent","truncated":false,"discarded_lines":0,"win32_error":3,)"
            R"("events":[]})");
  // Environment and service were never in the map, and each counts as one failed section.
  EXPECT_EQ(observation.at("collection").at("discarded_lines"), 2);

  // A floating-point number stands where the presence word belongs, so the runtime section fails
  // while the call itself succeeds.
  const TypedValue float_runtime(
      TypedValueMap{{"schema_version", int32_t{1}}, {"runtime", TypedValueMap{{"presence", 1.0}}}});
  EXPECT_FALSE(DiagnosticSupport::NativeObservation(float_runtime).contains("runtime"));
  // None of these can be read as a snapshot object: an empty value, a list, and a map with an
  // integer key. The third has a correct schema version, so the integer key is what refuses it.
  for (const TypedValue& refused :
       {TypedValue(), TypedValue(TypedValueList{}),
        TypedValue(TypedValueMap{{int32_t{1}, int32_t{1}}, {"schema_version", int32_t{1}}})}) {
    EXPECT_THROW(DiagnosticSupport::NativeObservation(refused), FormatError);
  }
}

// Each row adds one member to a good event. Whatever the member holds, the event itself survives;
// a bad member is taken out silently, never repaired or converted, so the text "12" is not read as
// a number.
TEST(SanitizeNativeEvent, KeepsOnlyWhatTheTableAllows) {
  const struct {
    std::string_view name;
    Json member;
    // False means that the member is gone and the plain event remains, not that the event is
    // refused.
    bool kept;
  } kCases[] = {
      {"integer code", {{"code", 0}}, true},
      {"largest code", {{"code", 4294967295LL}}, true},
      {"code over 32 bits", {{"code", 4294967296LL}}, false},
      {"negative code", {{"code", -1}}, false},
      {"code word", {{"code", "tunnel_handshake_timeout"}}, true},
      {"known code", {{"code", "network_error"}}, true},
      {"code of letters", {{"code", "boom"}}, false},
      {"float code", {{"code", 1.0}}, false},
      {"number", {{"tx_bytes", 12}}, true},
      {"number as text", {{"tx_bytes", "12"}}, false},
      {"stage", {{"stage", "tls_active"}}, true},
      {"stage out of its set", {{"stage", "handshake"}}, false},
      {"error word", {{"failure_before_stop", "openvpn_adapter_opened"}}, true},
      {"error number", {{"first_error", 5}}, false},
      {"action", {{"last_action", "dns_gpo_notify"}}, true},
      {"reader's unknown action", {{"first_failed_action", "unknown"}}, true},
      {"action out of its set", {{"last_action", "route_delete"}}, false},
      {"engine state", {{"last_event", "RECONNECTING"}}, true},
      {"unknown state", {{"last_event", "unknown"}}, true},
      {"lower-case state", {{"last_event", "reconnecting"}}, false},
      {"other key", {{"message", "hello"}}, false},
      {"null", {{"stage", nullptr}}, false},
  };
  for (const auto& c : kCases) {
    Json event = NativeEvent();
    event.update(c.member);
    const std::optional<Json> cleaned = DiagnosticSupport::SanitizeNativeEvent(event);
    // An ASSERT because the next line dereferences the optional.
    ASSERT_TRUE(cleaned) << c.name;
    EXPECT_EQ(*cleaned, c.kept ? event : NativeEvent()) << c.name;
  }
}

TEST(SanitizeNativeEvent, NeedsAKnownAreaEventAndARealTime) {
  // The members come first in the input; the three fixed ones always lead the result.
  const Json reordered =
      Json::parse(R"({"code":5,"event":"native_error","timestamp":"2026-02-28T23:59:59Z",)"
                  R"("area":"openvpn"})");
  EXPECT_EQ(DiagnosticSupport::SanitizeNativeEvent(reordered)->dump(),
            R"({"timestamp":"2026-02-28T23:59:59Z","area":"openvpn","event":"native_error",)"
            R"("code":5})");

  // These rows replace one of the three fixed members, and without a good value there the whole
  // event is refused. Time is checked against the calendar: 2028 is a leap year, so 29 February
  // passes and 30 February does not, while 2026 has no 29 February. A fraction may be missing or
  // have up to six digits, but a bare point is refused.
  const struct {
    std::string_view name;
    std::string_view key;
    // A Json and not a string, because one row puts a number in the place of the time.
    Json value;
    bool kept;
  } kCases[] = {
      {"no fraction", "timestamp", "2026-12-16T09:30:05Z", true},
      {"six fraction digits", "timestamp", "2026-12-16T09:30:05.123456Z", true},
      {"seven fraction digits", "timestamp", "2026-12-16T09:30:05.1234567Z", false},
      {"empty fraction", "timestamp", "2026-12-16T09:30:05.Z", false},
      {"29 February of a leap year", "timestamp", "2028-02-29T00:00:00Z", true},
      {"29 February otherwise", "timestamp", "2026-02-29T00:00:00Z", false},
      {"30 February", "timestamp", "2028-02-30T00:00:00Z", false},
      {"month 13", "timestamp", "2026-13-01T00:00:00Z", false},
      {"hour 24", "timestamp", "2026-12-16T24:00:00Z", false},
      {"second 60", "timestamp", "2026-12-16T23:59:60Z", false},
      {"year 1999", "timestamp", "1999-12-16T09:30:05Z", false},
      {"an offset", "timestamp", "2026-12-16T09:30:05+00:00", false},
      {"lower-case z", "timestamp", "2026-12-16T09:30:05z", false},
      {"a number", "timestamp", 1, false},
      {"unknown area", "area", "service", false},
      {"event of another area", "event", "broker_ready", false},
      {"cleanup of wireguard", "event", "cleanup_snapshot", false},
  };
  for (const auto& c : kCases) {
    Json event = NativeEvent();
    event[std::string(c.key)] = c.value;
    EXPECT_EQ(DiagnosticSupport::SanitizeNativeEvent(event).has_value(), c.kept) << c.name;
  }
  // The limit counts members before the unknown ones are dropped: 3 + 37 = 40 passes and comes
  // back as the plain event, and one more key makes 41 and refuses it, although the same three
  // members would have remained.
  Json forty = NativeEvent();
  for (int i = 0; i < 37; ++i) forty["x" + std::to_string(i)] = i;
  EXPECT_EQ(DiagnosticSupport::SanitizeNativeEvent(forty), NativeEvent());
  forty["x37"] = 37;
  EXPECT_EQ(DiagnosticSupport::SanitizeNativeEvent(forty), std::nullopt);
  EXPECT_EQ(DiagnosticSupport::SanitizeNativeEvent(Json::array()), std::nullopt);
}

// The timeline holds one item per source, application at index 0 and native at index 1. The broken
// cases address the items by these positions, so their order must not change.
Json Bundle() {
  return Json::parse(R"({
    "schema_version": 1,
    "collected_at": "2026-12-16T09:31:00.000Z",
    "collection": {
      "report": "ok",
      "application_log": {"status": "ok", "truncated": false, "discarded_lines": 0},
      "native": {"status": "ok", "truncated": false, "discarded_lines": 0},
      "native_log": {"status": "ok", "truncated": true, "discarded_lines": 3}},
    "environment": {"installation_mode": "portable"},
    "service": {"name": "KivoVPNService", "state": "absent", "query_stage": "service_open",
                "win32_error": 1060},
    "runtime": {"presence": "unknown"},
    "timeline": [
      {"source": "application", "timestamp": "2026-12-16T09:30:05.100Z", "area": "update",
       "event": "started", "count": 2},
      {"source": "native", "timestamp": "2026-12-16T09:30:05.123Z", "area": "wireguard",
       "event": "connect_failed", "code": 1460, "stage": "starting"}]})");
}

TEST(ValidateSupport, AGoodBundleComesBackAsItWent) {
  const Json bundle = Bundle();
  EXPECT_EQ(DiagnosticSupport::Validate(bundle), bundle);
  // The text is compared as well, which holds the order of the members to what went in.
  EXPECT_EQ(DiagnosticSupport::Validate(bundle).dump(), bundle.dump());
  // The sections are optional, so is the report status, and the timeline may be empty.
  Json bare = bundle;
  for (const char* key : {"environment", "service", "runtime"}) bare.erase(key);
  bare["collection"].erase("report");
  bare["timeline"] = Json::array();
  EXPECT_EQ(DiagnosticSupport::Validate(bare), bare);
  // Null is accepted for a section and for the report status just as a missing member is. Only the
  // absence of an exception is checked here, not what the result contains.
  bare["runtime"] = nullptr;
  bare["collection"]["report"] = nullptr;
  EXPECT_NO_THROW(DiagnosticSupport::Validate(bare));
}

// Unlike the observation, Validate repairs nothing. A member that the event cleaning would quietly
// drop, such as the code "boom", makes the whole bundle fail, because a bundle is expected to be
// assembled from parts already cleaned.
TEST(ValidateSupport, RefusesEveryBrokenRule) {
  using Change = std::function<void(Json&)>;
  const struct {
    std::string_view name;
    Change change;
  } kCases[] = {
      {"unknown top-level key", [](Json& b) { b["report"] = "ok"; }},
      {"schema 2", [](Json& b) { b["schema_version"] = 2; }},
      {"no collection time", [](Json& b) { b.erase("collected_at"); }},
      {"collection time of 30 February",
       [](Json& b) { b["collected_at"] = "2026-02-30T09:31:00Z"; }},
      {"no collection", [](Json& b) { b.erase("collection"); }},
      {"unknown collection key",
       [](Json& b) { b["collection"]["trace"] = b["collection"]["native"]; }},
      {"report word out of its set", [](Json& b) { b["collection"]["report"] = "passed"; }},
      {"no native summary", [](Json& b) { b["collection"].erase("native"); }},
      {"events in a summary",
       [](Json& b) { b["collection"]["native_log"]["events"] = Json::array(); }},
      {"summary status out of its set",
       [](Json& b) { b["collection"]["application_log"]["status"] = "missing"; }},
      {"summary without truncated", [](Json& b) { b["collection"]["native"].erase("truncated"); }},
      {"too many discarded lines",
       [](Json& b) { b["collection"]["native"]["discarded_lines"] = 1000001; }},
      {"broken service", [](Json& b) { b["service"]["query_stage"] = "done"; }},
      {"environment not an object", [](Json& b) { b["environment"] = "portable"; }},
      {"no timeline", [](Json& b) { b.erase("timeline"); }},
      {"timeline not a list", [](Json& b) { b["timeline"] = Json::object(); }},
      {"1153 timeline items",
       [](Json& b) {
         // Copied by value, since the next line replaces the list the item lives in.
         const Json item = b["timeline"][1];
         b["timeline"] = Json::array();
         // Every copy is a valid item, so only the length of the list can be at fault.
         for (int i = 0; i < 1153; ++i) b["timeline"].push_back(item);
       }},
      {"an unknown member in an application item", [](Json& b) { b["timeline"][0]["who"] = 1; }},
      {"an unknown member in a native item", [](Json& b) { b["timeline"][1]["who"] = 1; }},
      {"a native member the cleaning drops", [](Json& b) { b["timeline"][1]["code"] = "boom"; }},
      {"an item of another source", [](Json& b) { b["timeline"][1]["source"] = "broker"; }},
      {"an item without source", [](Json& b) { b["timeline"][1].erase("source"); }},
      {"an item without time", [](Json& b) { b["timeline"][0].erase("timestamp"); }},
      {"an item of 1999", [](Json& b) { b["timeline"][0]["timestamp"] = "1999-01-01T00:00:00Z"; }},
      {"an item that is a text", [](Json& b) { b["timeline"][0] = "event"; }},
      {"a native item of 41 members",
       [](Json& b) {
         // A reference, so that the edits reach the bundle. Source, time, area and event remain
         // after the two erasures: 4 + 32 numbers + 5 words and codes = 41. Without source there
         // would be 40, which an event by itself may have.
         Json& item = b["timeline"][1];
         item.erase("code");
         item.erase("stage");
         for (const std::string_view key : testing::kNumericNativeKeys) {
           item[std::string(key)] = 1;
         }
         item["code"] = 1;
         item["stage"] = "connected";
         item["last_error"] = "none";
         item["first_error"] = "none";
         item["failure_before_stop"] = "none";
         ASSERT_EQ(item.size(), 41u);
       }},
      {"not an object", [](Json& b) { b = Json::array(); }},
  };
  for (const auto& c : kCases) {
    Json bundle = Bundle();
    c.change(bundle);
    try {
      // Every row must throw the same message whichever rule it breaks, so the row's name is the
      // only clue to which case failed.
      DiagnosticSupport::Validate(bundle);
      ADD_FAILURE() << c.name;
    } catch (const FormatError& error) {
      EXPECT_EQ(error.message(), "Invalid complete diagnostic evidence.") << c.name;
    }
  }
}

TEST(ValidateSupport, ATimelineItemIsCleanedAsItsSourceIs) {
  Json bundle = Bundle();
  // The trace's own cleaning writes its time with three fraction digits; the item keeps its
  // members, so it passes, in the cleaned form.
  bundle["timeline"][0]["timestamp"] = "2026-12-16T09:30:05.1Z";
  EXPECT_EQ(DiagnosticSupport::Validate(bundle).at("timeline")[0].at("timestamp"),
            "2026-12-16T09:30:05.100Z");
}

TEST(ValidateSupport, IsTheReportsCheckOfItsSupportMember) {
  // The report is complete without its windows part, which is added next, so the two checks below
  // differ only in the support bundle.
  Json report = Json::parse(R"({"schema_version":1,
    "report_id":"0f8fad5b-d9cb-469f-a165-70867728950e","report_type":"full",
    "platform":"windows","app_version":"1.0.17","created_at":"2026-12-16T09:30:05.000Z",
    "consent":{"mode":"manual","notice_version":1},"state":"connected","occurrences":1,
    "truncated":false,"dropped_events":0})");
  report["windows"] = {{"support", Bundle()}};
  EXPECT_NO_THROW(ValidateDiagnosticReport(report));
  // The same change that Validate refuses in the table above, now one level deeper. It must fail
  // the whole report, and with the report's own message in place of the one for evidence.
  report["windows"]["support"]["timeline"][0]["who"] = 1;
  try {
    ValidateDiagnosticReport(report);
    ADD_FAILURE();
  } catch (const FormatError& error) {
    EXPECT_EQ(error.message(), "Invalid structured diagnostic.");
  }
}

}  // namespace
}  // namespace kivovpn::app
