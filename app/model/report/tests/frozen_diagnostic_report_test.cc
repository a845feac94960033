/*
 * Checks the report whose bytes are fixed once it exists. Create turns fields into JSON, draws an
 * id from the random source, validates the result and encodes it; FromBytes goes the other way and
 * accepts only the very bytes that encoding would give. The tests compare complete bodies, send
 * them through both functions, and probe the size limit with a report built to an exact length.
 * New ids are checked at the end, since Create depends on them being valid.
 */
#include "app/model/report/frozen_diagnostic_report.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "app/model/report/diagnostic_event.h"
#include "app/model/report/diagnostic_values.h"
#include "app/model/report/diagnostics_failure.h"
#include "app/model/report/new_diagnostic_id.h"
#include "app/runtime/failure.h"
#include "app/runtime/testing/repeated_byte_random_source.h"

namespace kivovpn::app {
namespace {

using namespace std::chrono;

// Stands in for the support evidence checker: the support bundle is the one member whose
// contents are open, so it is where escapes and bulk can be shown.
void AcceptAnySupport(const Json&) {}

// Gives a view and not a copy, so the text must outlive its use. The callers pass a named string
// or use the view within the same statement.
std::span<const uint8_t> Bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

std::string Text(std::span<const uint8_t> bytes) { return std::string(bytes.begin(), bytes.end()); }

// A whole second, which is written with three zero digits (05.000Z). A test that needs
// microseconds adds them.
const UtcInstant kCreatedAt = UtcInstant(sys_days(year(2026) / 12 / 16) + 9h + 30min + 5s);

// The smallest set of fields the tests here need for a valid simple report. Protocol, occurrences,
// consent and the truncation fields keep their defaults, and the error code is one that gets
// renamed, so bodies show "network_error".
DiagnosticReportFields SimpleFields() {
  DiagnosticReportFields fields;
  fields.app_version = "1.0.17";
  fields.created_at = kCreatedAt;
  fields.state = "error";
  fields.error = DiagnosticError({.code = "network_unreachable",
                                  .domain = "api",
                                  .operation = "connect",
                                  .stage = "enrollment"});
  return fields;
}

DiagnosticReportFields FullFields() {
  DiagnosticReportFields fields = SimpleFields();
  // Kind and consent change together because a full report under automatic consent is refused.
  fields.kind = DiagnosticReportKind::kFull;
  fields.consent = DiagnosticConsent::kManual;
  return fields;
}

// Texts of at most 128 bytes in lists of at most 2,000, so the bulk passes the general rules.
Json Filler(size_t bytes) {
  // For 300,000 bytes the first list takes 2,000 texts of 128 bytes (256,000). The second takes
  // 343 more and a last text of 96. Zero bytes give an empty outer list.
  Json lists = Json::array();
  while (bytes > 0) {
    Json list = Json::array();
    while (bytes > 0 && list.size() < 2000) {
      // The last text is shorter when the rest is under 128, which also keeps the unsigned
      // subtraction below from wrapping.
      const size_t length = std::min<size_t>(bytes, 128);
      list.push_back(std::string(length, 'x'));
      bytes -= length;
    }
    lists.push_back(std::move(list));
  }
  return lists;
}

// A full report whose encoding is exactly `size` bytes (at most 2 MiB), its bulk in the support
// bundle: the filler grows while the report stays below the size, then one text of up to 128
// bytes makes up the rest exactly.
DiagnosticReportFields FullFieldsOfSize(size_t size) {
  DiagnosticReportFields fields = FullFields();
  // The byte value does not matter to the size, because an id has the same length whatever is
  // drawn.
  testing::RepeatedByteRandomSource random(0x11);
  // Replaces the fragments in the captured fields and returns the encoded size that results. The
  // fields handed back at the end are therefore those of the last call, and each call really
  // builds a report, so every trial must itself be valid.
  const auto build = [&](size_t filler, size_t tail) {
    fields.fragments = {
        {"windows", {{"support", {{"pad", Filler(filler)}, {"tail", std::string(tail, 'x')}}}}}};
    return FrozenDiagnosticReport::Create(fields, random, AcceptAnySupport).body().size();
  };
  size_t filler = size / 2;
  size_t built = build(filler, 0);
  // While the loop runs the gap is over 128, so subtracting 64 below cannot wrap. The smallest
  // gap, 129, still adds 63 bytes of filler, so the loop moves forward.
  while (built + 128 < size) {
    // Each filler byte costs a little more than one: stay short of the size.
    filler += (size - built - 64) * 128 / 132;
    built = build(filler, 0);
  }
  // Called for its effect on the fields. The gap is now at most 128, and each 'x' encodes as one
  // byte, so a body 100 bytes short gets a tail of 100 and lands on the size exactly.
  build(filler, size - built);
  return fields;
}

// Follows a body from Create through FromBytes: the id must be read out of the bytes, and the
// bytes must come back unchanged.
TEST(FrozenDiagnosticReport, KeepsTheExactBytesAndTheReportId) {
  testing::RepeatedByteRandomSource random(0x5a);
  const std::string body = Text(FrozenDiagnosticReport::Create(SimpleFields(), random).body());
  const FrozenDiagnosticReport report = FrozenDiagnosticReport::FromBytes(Bytes(body));
  // Two bytes differ from the drawn 0x5a: the seventh carries version 4 (4a) and the ninth has its
  // top two bits set to 10 (9a).
  EXPECT_EQ(report.report_id(), "5a5a5a5a-5a5a-4a5a-9a5a-5a5a5a5a5a5a");
  EXPECT_EQ(Text(report.body()), body);
  // Copies share the one body.
  const FrozenDiagnosticReport copy = report;
  // Equal addresses, not just equal contents, show that copying a report does not duplicate a body
  // of up to 2 MiB.
  EXPECT_EQ(copy.body().data(), report.body().data());
}

// Many of the refused bodies are valid JSON with the same meaning as the accepted one. They fail
// because only one order, spacing and escaping is admitted.
TEST(FrozenDiagnosticReport, RefusesAnyOtherEncodingOrSize) {
  testing::RepeatedByteRandomSource random(0x5a);
  const std::string valid = Text(FrozenDiagnosticReport::Create(SimpleFields(), random).body());
  const auto replace = [&](std::string_view from, std::string_view to) {
    std::string body = valid;
    // Changes the first match only. A pattern that is not in the body makes find return npos and
    // replace throw, so a row cannot silently test the unaltered text.
    body.replace(body.find(from), from.size(), to);
    return body;
  };
  const std::string at_limit =
      Text(FrozenDiagnosticReport::Create(FullFieldsOfSize(kMaxFullDiagnosticReportBytes), random,
                                          AcceptAnySupport)
               .body());
  const struct {
    std::string_view name;
    std::string body;
    bool accepted;
  } kCases[] = {
      {"as built", valid, true},
      {"space after a colon", replace(R"("state":)", R"("state": )"), false},
      {"members in another order",
       replace(R"("truncated":false,"dropped_events":0)",
               R"("dropped_events":0,"truncated":false)"),
       false},
      {"error members in another order",
       replace(R"("domain":"api","code":"network_error")",
               R"("code":"network_error","domain":"api")"),
       false},
      {"consent members in another order",
       replace(R"("mode":"automatic_opt_in","notice_version":1)",
               R"("notice_version":1,"mode":"automatic_opt_in")"),
       false},
      {"escaped slash", replace(R"("state":"error")", R"("state":"err\/or")"), false},
      {"escaped letter", replace(R"("state":"error")", R"("state":"\u0065rror")"), false},
      {"duplicate member", replace(R"("state":"error")", R"("state":"error","state":"error")"),
       false},
      {"trailing newline", valid + "\n", false},
      {"not UTF-8", replace(R"("state":"error")", "\"state\":\"\xff\""), false},
      {"valid JSON, invalid report", replace(R"("platform":"windows")", R"("platform":"linux")"),
       false},
      {"not an object", "[" + valid + "]", false},
      {"full at the limit", at_limit, true},
      {"full over the limit",
       [&] {
         std::string body = at_limit;
         // Eight bytes, quotes included, become nine. The new version is still well formed, so the
         // one extra byte is the only reason to refuse.
         body.replace(body.find(R"("1.0.17")"), 8, R"("1.0.170")");
         return body;
       }(),
       false},
  };
  for (const auto& c : kCases) {
    if (c.accepted) {
      // Accepted bodies are compared by size; byte equality is checked in the round-trip tests.
      EXPECT_EQ(FrozenDiagnosticReport::FromBytes(Bytes(c.body), AcceptAnySupport).body().size(),
                c.body.size())
          << c.name;
    } else {
      EXPECT_THROW(FrozenDiagnosticReport::FromBytes(Bytes(c.body), AcceptAnySupport), FormatError)
          << c.name;
    }
  }
}

// Written by python3's json.dumps(report, separators=(',', ':'), ensure_ascii=False) from the
// same report, so the encoder is checked against one made elsewhere.
constexpr std::string_view kGoldenFullReport =
    R"j({"schema_version":1,"report_id":"abababab-abab-4bab-abab-abababababab","report_type":"fu)j"
    R"j(ll","platform":"windows","app_version":"1.0.17","created_at":"2026-12-16T09:30:05.000250)j"
    R"j(Z","consent":{"mode":"manual","notice_version":1},"protocol":"wireguard","state":"error")j"
    R"j(,"occurrences":3,"error":{"domain":"system","code":"network_error","operation":"restore")j"
    R"j(,"stage":"recovery","http_status":503,"native":{"domain":"win32","code":4294967295}},"en)j"
    R"j(vironment":{"architecture":"x64","os_family":"windows","os_major":10,"network_type":"wif)j"
    R"j(i","windows_build":22631,"installation_mode":"portable","engine_version":"0.5.3","driver)j"
    R"j(_version":"1.0.2.65535"},"snapshot":{"phase":"handshake","ip_families":["ipv6","ipv4"],")j"
    R"j(kill_switch_requested":true,"kill_switch_verified":false,"traffic_blocked":true,"owned_b)j"
    R"j(y_another_user":false,"handshake_age_ms":604800000,"bytes_sent":9007199254740991,"bytes_)j"
    R"j(received":0,"reconnect_count":2,"recovery_state":"retrying","certificate_state":"valid",)j"
    R"j("cleanup_state":"not_requested"},"checks":[{"id":"dns","result":"failed","code":"tls_han)j"
    R"j(dshake_failed","duration_ms":12,"age_ms":0},{"id":"ipv6","result":"skipped"}],"windows":)j"
    R"j({"engine_connect_ms":40,"dco_enabled":true,"dco_failures":0,"postconditions_mask":429496)j"
    R"j(7295,"configured_ipv4_count":1,"configured_ipv6_count":1000,"first_error":"network_error)j"
    R"j(","support":{"quote\"key":"\"\\/\b\t\n\f\rx\u0001\u001f)j"
    "\x7f"
    R"j( é€😀","nested":[[-9223372036854775808,9223372036854775807],null,true,{}]}},"repairs":[{")j"
    R"j(id":"reapply_dns","before":"failed","after":"passed","result":"passed","duration_ms":7}])j"
    R"j(,"events":[{"source":"controller","stage":"handshake","event":"begin","offset_ms":0},{"s)j"
    R"j(ource":"controller","stage":"handshake","event":"error","offset_ms":600000,"code":"netwo)j"
    R"j(rk_error","http_status":599}],"truncated":true,"dropped_events":4})j";

// Takes fields through Create to the golden text, then that text through FromBytes. Several values
// sit on their upper bounds, such as an offset of 600000 and a handshake age of one week.
TEST(FrozenDiagnosticReport, CreateWritesEveryMemberInItsOneEncoding) {
  DiagnosticReportFields fields = FullFields();
  // A time that is not whole milliseconds is written with six fraction digits, .000250 here,
  // instead of three.
  fields.created_at = kCreatedAt + 250us;
  fields.protocol = "wireguard";
  fields.occurrences = 3;
  fields.error = DiagnosticError({.code = "network_error",
                                  .domain = "system",
                                  .operation = "restore",
                                  .stage = "recovery",
                                  .http_status = 503,
                                  .native_domain = "win32",
                                  .native_code = 4294967295});
  // Escaped in every way JSON allows on the way in; one encoding on the way out.
  fields.fragments = Json::parse(R"json({
    "environment": {"architecture": "x64", "os_family": "windows", "os_major": 10,
      "network_type": "wifi", "windows_build": 22631, "installation_mode": "portable",
      "engine_version": "0.5.3", "driver_version": "1.0.2.65535"},
    "snapshot": {"phase": "handshake", "ip_families": ["ipv6", "ipv4"],
      "kill_switch_requested": true, "kill_switch_verified": false, "traffic_blocked": true,
      "owned_by_another_user": false, "handshake_age_ms": 604800000,
      "bytes_sent": 9007199254740991, "bytes_received": 0, "reconnect_count": 2,
      "recovery_state": "retrying", "certificate_state": "valid", "cleanup_state": "not_requested"},
    "checks": [{"id": "dns", "result": "failed", "code": "tls_handshake_failed", "duration_ms": 12,
      "age_ms": 0}, {"id": "ipv6", "result": "skipped"}],
    "windows": {"engine_connect_ms": 40, "dco_enabled": true, "dco_failures": 0,
      "postconditions_mask": 4294967295, "configured_ipv4_count": 1,
      "configured_ipv6_count": 1000, "first_error": "network_error",
      "support": {"quote\"key": "\"\\\/\b\t\n\f\r\u0078\u0001\u001F\u007f \u00e9\u20AC\ud83d\ude00",
        "nested": [[-9223372036854775808, 9223372036854775807], null, true, {}]}},
    "repairs": [{"id": "reapply_dns", "before": "failed", "after": "passed", "result": "passed",
      "duration_ms": 7}]})json");
  // The events enter as finished JSON, so their codes are already renamed and their offsets fixed
  // before Create sees them.
  fields.events = {
      DiagnosticEvent(std::nullopt, "begin", "handshake").ToJson(0),
      DiagnosticEvent("network_unreachable", "error", "handshake", 599).ToJson(600000)};
  // Must accompany the dropped count: a count above zero without the flag is refused.
  fields.truncated = true;
  fields.dropped_events = 4;
  // Gives the id in the golden text. Only the version digit alters the pattern (4bab), as 0xab
  // already begins with the bits 10.
  testing::RepeatedByteRandomSource random(0xab);

  const FrozenDiagnosticReport report =
      FrozenDiagnosticReport::Create(fields, random, AcceptAnySupport);
  EXPECT_EQ(Text(report.body()), kGoldenFullReport);
  EXPECT_EQ(report.report_id(), "abababab-abab-4bab-abab-abababababab");
  // The microseconds survive, so the instant kept is not a rounded one.
  EXPECT_EQ(report.created_at(), kCreatedAt + 250us);
  EXPECT_TRUE(report.manual());

  // Read back, the bytes give the same report.
  const FrozenDiagnosticReport again =
      FrozenDiagnosticReport::FromBytes(report.body(), AcceptAnySupport);
  // Equal values and equal bytes are separate claims: the first covers the parsed form, the next
  // line the stored text.
  EXPECT_EQ(again.ToJson(), report.ToJson());
  EXPECT_EQ(Text(again.body()), kGoldenFullReport);
  EXPECT_EQ(again.report_id(), report.report_id());
  EXPECT_EQ(again.created_at(), report.created_at());
  EXPECT_TRUE(again.manual());
}

// Fields left alone come out as protocol "unknown", one occurrence, not truncated and nothing
// dropped. Absent members such as the snapshot are not written as null.
TEST(FrozenDiagnosticReport, CreateFillsDefaultsAndLeavesASimpleReportSmall) {
  DiagnosticReportFields fields = SimpleFields();
  fields.fragments = {{"environment", {{"os_family", "windows"}}}};
  // A simple report never carries a timeline, whatever it is given.
  fields.events = {DiagnosticEvent(std::nullopt, "begin", "startup").ToJson(0)};
  // Even a source of zeros gives an id that passes, because the fixed version and variant bits
  // keep it from being the refused all-zero one.
  testing::RepeatedByteRandomSource random(0x00);
  const FrozenDiagnosticReport report = FrozenDiagnosticReport::Create(fields, random);
  EXPECT_EQ(Text(report.body()),
            R"({"schema_version":1,"report_id":"00000000-0000-4000-8000-000000000000",)"
            R"("report_type":"simple","platform":"windows","app_version":"1.0.17",)"
            R"("created_at":"2026-12-16T09:30:05.000Z",)"
            R"("consent":{"mode":"automatic_opt_in","notice_version":1},"protocol":"unknown",)"
            R"("state":"error","occurrences":1,"error":{"domain":"api","code":"network_error",)"
            R"("operation":"connect","stage":"enrollment"},"environment":{"os_family":"windows"},)"
            R"("truncated":false,"dropped_events":0})");
  EXPECT_FALSE(report.manual());
  // A full report without events leaves the member out.
  EXPECT_FALSE(FrozenDiagnosticReport::Create(FullFields(), random).ToJson().contains("events"));
}

// Each row makes a valid simple report invalid, and Create must report that as a FormatError
// rather than hand back a report. Fragments may only add the members set aside for them, so one
// named "state" cannot overwrite the report's own.
TEST(FrozenDiagnosticReport, CreateRefusesWhatTheSchemaRefuses) {
  const auto with = [](auto change) {
    DiagnosticReportFields fields = SimpleFields();
    change(fields);
    return fields;
  };
  const struct {
    std::string_view name;
    DiagnosticReportFields fields;
  } kCases[] = {
      {"a fragment the report does not know", with([](auto& f) {
         f.fragments = {{"support", Json::object()}};
       })},
      {"a fragment named like a member", with([](auto& f) {
         f.fragments = {{"state", "error"}};
       })},
      {"fragments not an object", with([](auto& f) { f.fragments = Json::array(); })},
      {"a number JSON cannot carry", with([](auto& f) {
         f.fragments = {{"environment", {{"os_major", std::numeric_limits<double>::quiet_NaN()}}}};
       })},
      {"a text that is not UTF-8", with([](auto& f) {
         f.fragments = {{"environment", {{"architecture", "x6\xff"}}}};
       })},
      {"a simple report with a snapshot", with([](auto& f) {
         f.fragments = {{"snapshot", Json::object()}};
       })},
      {"a simple report without error", with([](auto& f) { f.error.reset(); })},
      {"a full report under automatic consent",
       with([](auto& f) { f.kind = DiagnosticReportKind::kFull; })},
      {"an unknown state", with([](auto& f) { f.state = "idle"; })},
      {"no occurrence", with([](auto& f) { f.occurrences = 0; })},
      {"dropped events not truncated", with([](auto& f) { f.dropped_events = 3; })},
      {"created in 1999",
       with([](auto& f) { f.created_at = UtcInstant(sys_days(year(1999) / 12 / 31)); })},
      {"a version of two numbers", with([](auto& f) { f.app_version = "1.0"; })},
      {"a support bundle the evidence checker refuses", with([](auto& f) {
         // Kind and consent are raised first, since a simple report may not carry the windows
         // member at all and would be refused before the bundle mattered.
         f.kind = DiagnosticReportKind::kFull;
         f.consent = DiagnosticConsent::kManual;
         f.fragments = {{"windows", {{"support", Json::object()}}}};
       })},
  };
  for (const auto& c : kCases) {
    // No support checker is passed, unlike in the tests above, so the default one judges the last
    // row and refuses the empty bundle.
    EXPECT_THROW(FrozenDiagnosticReport::Create(c.fields), FormatError) << c.name;
  }
}

// The limit is inclusive. Going over it in Create is a DiagnosticsFailure with its own code,
// whereas FromBytes answers an oversized body with a FormatError.
TEST(FrozenDiagnosticReport, CreateRefusesAReportOverItsSize) {
  testing::RepeatedByteRandomSource random(0x22);
  const DiagnosticReportFields at_limit = FullFieldsOfSize(kMaxFullDiagnosticReportBytes);
  EXPECT_EQ(FrozenDiagnosticReport::Create(at_limit, random, AcceptAnySupport).body().size(),
            kMaxFullDiagnosticReportBytes);
  DiagnosticReportFields over = at_limit;
  over.app_version = "1.0.170";  // one byte more
  // EXPECT_THROW would show only the exception's type; catching it here lets the code be compared
  // too.
  try {
    FrozenDiagnosticReport::Create(over, random, AcceptAnySupport);
    ADD_FAILURE() << "a report over 2 MiB was created";
  } catch (const DiagnosticsFailure& failure) {
    EXPECT_EQ(failure.code(), "diagnostic_too_large");
  }
}

// The first part draws from the default generator and looks for repeats: equal ids would collapse
// in the set and leave it below 10,000.
TEST(NewDiagnosticId, TenThousandIdsAreValidVersionFourIds) {
  std::set<std::string> ids;
  for (int i = 0; i < 10000; ++i) {
    const std::string id = NewDiagnosticId();
    // ASSERT ends the test at once, which matters because the next lines index characters 14 and
    // 19 and need an id of full length.
    ASSERT_TRUE(IsDiagnosticId(id)) << id;
    EXPECT_EQ(id[14], '4') << id;
    // Character 19 holds the variant: top bits 10 leave 8, 9, a or b.
    EXPECT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos) << id;
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 10000u);
  // The fixed bits hold whatever the generator draws.
  const struct {
    uint8_t byte;
    std::string_view id;
  } kCases[] = {{0x00, "00000000-0000-4000-8000-000000000000"},
                {0xff, "ffffffff-ffff-4fff-bfff-ffffffffffff"}};
  // All-zero and all-one bytes are the two extremes: the variant digit is forced up to 8 in the
  // first and down to b in the second.
  for (const auto& c : kCases) {
    testing::RepeatedByteRandomSource random(c.byte);
    EXPECT_EQ(NewDiagnosticId(random), c.id);
  }
}

}  // namespace
}  // namespace kivovpn::app
