// The broker's snapshot read into report fragments, and single checks and repairs built or read
// by the report's rules.
#include "app/diagnostics/evidence/diagnostic_snapshot.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>

#include "app/diagnostics/evidence/diagnostic_check.h"
#include "app/diagnostics/evidence/diagnostic_repair.h"
#include "app/runtime/failure.h"

namespace kivovpn::app {
namespace {

// Passes only when the action throws a FormatError with exactly this message. Returning normally
// is recorded as a failure under the case's name, and another exception type is not caught here.
void ExpectStructuredRefusal(const std::function<void()>& action, std::string_view name) {
  try {
    action();
    ADD_FAILURE() << name;
  } catch (const FormatError& error) {
    EXPECT_EQ(error.message(), "Invalid structured diagnostic.") << name;
  }
}

// Each call parses a new object, so a test can change its copy without touching another's. The
// three codes in it are all ones that FromMap replaces, while the other sections are valid as they
// stand.
Json BrokerSnapshot() {
  return Json::parse(R"({
    "runtime": {"presence": "present", "cleanup_eligible": true, "owned_by_another_user": false,
                "protocol": "wireguard", "collection_pending": false},
    "environment": {"windows_build": 22631, "installation_mode": "installed"},
    "snapshot": {"phase": "completed", "kill_switch_verified": true, "handshake_age_ms": 1200},
    "checks": [{"id": "tunnel_connection", "result": "passed", "age_ms": 10},
               {"id": "kill_switch", "result": "failed", "code": "network_unreachable"}],
    "windows": {"dco_enabled": false, "first_error": "api_resolver_invalid_response",
                "last_error": "engine_exploded"}})");
}

// Follows one valid snapshot through FromMap, then repeats the read with runtime missing, with
// runtime null and with nothing given at all.
TEST(DiagnosticSnapshot, SplitsTheRuntimeFromTheFragmentsAndMapsTheCodes) {
  const DiagnosticSnapshot snapshot = DiagnosticSnapshot::FromMap(BrokerSnapshot());
  // Comparing the dumped text checks the order of the members as well as their values.
  EXPECT_EQ(snapshot.runtime().dump(),
            R"({"presence":"present","cleanup_eligible":true,"owned_by_another_user":false,)"
            R"("protocol":"wireguard","collection_pending":false})");
  EXPECT_FALSE(snapshot.fragments().contains("runtime"));
  // The three codes show three outcomes: one folds into a network code, one into the general
  // native failure, and a word that is not known becomes unknown_error.
  EXPECT_EQ(snapshot.fragments().at("checks")[1].at("code"), "network_error");
  EXPECT_EQ(snapshot.fragments().at("windows").at("first_error"), "native_operation_failed");
  EXPECT_EQ(snapshot.fragments().at("windows").at("last_error"), "unknown_error");
  // Environment holds no code, so it must come through unchanged.
  EXPECT_EQ(snapshot.fragments().at("environment"), BrokerSnapshot().at("environment"));

  Json repairs = BrokerSnapshot();
  // Without a runtime section the accessor still returns an object, an empty one, so callers need
  // no null check.
  repairs.erase("runtime");
  repairs["repairs"] = Json::parse(
      R"([{"id":"cleanup","before":"failed","after":"failed","result":"failed","code":"boom"}])");
  const DiagnosticSnapshot with_repairs = DiagnosticSnapshot::FromMap(repairs);
  EXPECT_EQ(with_repairs.runtime(), Json::object());
  EXPECT_EQ(with_repairs.fragments().at("repairs")[0].at("code"), "unknown_error");

  Json null_runtime = BrokerSnapshot();
  null_runtime["runtime"] = nullptr;
  EXPECT_EQ(DiagnosticSnapshot::FromMap(null_runtime).runtime(), Json::object());
  // No section is required, so an empty snapshot is valid and gives empty fragments.
  EXPECT_EQ(DiagnosticSnapshot::FromMap(Json::object()).fragments(), Json::object());
}

// Each case makes one change to a snapshot that is valid without it, so the refusal can be traced
// to that change.
TEST(DiagnosticSnapshot, RefusesWhatAReportCouldNotCarry) {
  using Change = std::function<void(Json&)>;
  // The change gets the whole snapshot by reference, which lets the last case replace it with an
  // array.
  const struct {
    std::string_view name;
    Change change;
  } kCases[] = {
      {"unknown top-level key", [](Json& s) { s["events"] = Json::array(); }},
      {"runtime without presence", [](Json& s) { s["runtime"].erase("presence"); }},
      {"runtime presence out of its set", [](Json& s) { s["runtime"]["presence"] = "gone"; }},
      {"runtime unknown key", [](Json& s) { s["runtime"]["pid"] = 4; }},
      {"runtime flag as text", [](Json& s) { s["runtime"]["cleanup_eligible"] = "true"; }},
      {"runtime protocol out of its set", [](Json& s) { s["runtime"]["protocol"] = "ipsec"; }},
      {"runtime not an object", [](Json& s) { s["runtime"] = "present"; }},
      {"check id out of its set", [](Json& s) { s["checks"][0]["id"] = "firewall"; }},
      {"check item not an object", [](Json& s) { s["checks"][0] = "passed"; }},
      {"check code a number", [](Json& s) { s["checks"][1]["code"] = 5; }},
      {"snapshot phase out of its set", [](Json& s) { s["snapshot"]["phase"] = "up"; }},
      {"environment float", [](Json& s) { s["environment"]["windows_build"] = 22631.5; }},
      {"windows support refused", [](Json& s) { s["windows"]["support"] = Json::object(); }},
      {"not an object", [](Json& s) { s = Json::array(); }},
  };
  for (const auto& c : kCases) {
    // Built anew for each case; a shared object would carry earlier breakages along and hide a
    // case that no longer refuses.
    Json snapshot = BrokerSnapshot();
    c.change(snapshot);
    ExpectStructuredRefusal([&] { DiagnosticSnapshot::FromMap(snapshot); }, c.name);
  }
}

// Covers both ways to get a check, reading a map and calling the constructor, and expects the same
// code folding and the same refusal from each.
TEST(DiagnosticCheck, ReadsAndBuildsByTheReportsRules) {
  // The third row gives id last and age_ms first, yet the output starts with id and ends with
  // age_ms: the order is fixed by ToJson and not by the input. The fourth shows a null code being
  // left out, like one not given.
  const struct {
    Json item;
    std::string json;
  } kReads[] = {
      {{{"id", "dns"}, {"result", "failed"}, {"code", "network_unreachable"}},
       R"({"id":"dns","result":"failed","code":"network_error"})"},
      {{{"id", "dns"}, {"result", "failed"}, {"code", "boom"}},
       R"({"id":"dns","result":"failed","code":"unknown_error"})"},
      {{{"age_ms", 0}, {"duration_ms", 5}, {"result", "passed"}, {"id", "api_reachability"}},
       R"({"id":"api_reachability","result":"passed","duration_ms":5,"age_ms":0})"},
      {{{"id", "connectivity"}, {"result", "skipped"}, {"code", nullptr}},
       R"({"id":"connectivity","result":"skipped"})"},
  };
  for (const auto& c : kReads) {
    EXPECT_EQ(DiagnosticCheck::FromMap(c.item).ToJson().dump(), c.json) << c.item.dump();
  }
  // The code is already one that reports know, so it stays as given; age_ms is not set and does
  // not appear.
  const DiagnosticCheck built("api_reachability", "unknown",
                              {.code = "runtime_status_unavailable", .duration_ms = 30});
  EXPECT_EQ(built.ToJson().dump(), R"({"id":"api_reachability","result":"unknown",)"
                                   R"("code":"runtime_status_unavailable","duration_ms":30})");
  // The constructor folds an unknown code instead of refusing it, unlike an unknown id or result
  // below.
  EXPECT_EQ(DiagnosticCheck("dns", "failed", {.code = "no_such_code"}).code(), "unknown_error");

  ExpectStructuredRefusal([] { DiagnosticCheck("firewall", "passed"); }, "unknown id");
  ExpectStructuredRefusal([] { DiagnosticCheck("dns", "ok"); }, "unknown result");
  // Zero is accepted as an age in the rows above, so the lower bound lies between -1 and 0.
  ExpectStructuredRefusal([] { DiagnosticCheck("dns", "passed", {.age_ms = -1}); }, "age");
  // A duration has an upper bound too, and this value is beyond it.
  ExpectStructuredRefusal([] { DiagnosticCheck("dns", "passed", {.duration_ms = 604800001}); },
                          "duration");
  ExpectStructuredRefusal(
      [] {
        DiagnosticCheck::FromMap({{"id", "dns"}, {"result", "passed"}, {"extra", 1}});
      },
      "unknown member");
  ExpectStructuredRefusal([] { DiagnosticCheck::FromMap(Json("dns")); }, "not an object");
}

// The arguments are the check's state after the repair, the code, the duration and the repair's
// result. The id "cleanup" and the state "failed" before it are not passed in, yet appear in the
// output.
TEST(DiagnosticRepair, APassedRepairLeftTheCheckPassing) {
  EXPECT_EQ(DiagnosticRepair("passed", std::nullopt, 1500, "passed").ToJson().dump(),
            R"({"id":"cleanup","before":"failed","after":"passed","result":"passed",)"
            R"("duration_ms":1500})");
  // A failed repair may leave the check unknown, and the next case shows that it may also leave it
  // failed.
  EXPECT_EQ(DiagnosticRepair("unknown", "cleanup_failed", 20, "failed").ToJson().dump(),
            R"({"id":"cleanup","before":"failed","after":"unknown","result":"failed",)"
            R"("code":"cleanup_failed","duration_ms":20})");
  // Also shows that a duration of 0 is valid and that repairs fold codes as checks do.
  EXPECT_EQ(DiagnosticRepair("failed", "network_unreachable", 0, "failed").code(), "network_error");
  // A result of "passed" needs "passed" as the state afterwards; this case and the next try the
  // other two states.
  ExpectStructuredRefusal([] { DiagnosticRepair("unknown", std::nullopt, 10, "passed"); },
                          "passed but unknown after");
  ExpectStructuredRefusal([] { DiagnosticRepair("failed", std::nullopt, 10, "passed"); },
                          "passed but failed after");
  ExpectStructuredRefusal([] { DiagnosticRepair("passed", std::nullopt, -1, "passed"); },
                          "negative duration");
  // The result here is "failed", so the rule for passed repairs does not apply and the refusal
  // comes from the word "fixed".
  ExpectStructuredRefusal([] { DiagnosticRepair("fixed", std::nullopt, 1, "failed"); },
                          "unknown outcome");
}

}  // namespace
}  // namespace kivovpn::app
