#include "app/model/report/frozen_diagnostic_report.h"

#include <initializer_list>
#include <string_view>
#include <utility>

#include "app/model/json_document.h"
#include "app/model/reply_fields.h"
#include "app/model/report/diagnostics_failure.h"
#include "app/model/report/new_diagnostic_id.h"
#include "app/model/report/report_checks.h"
#include "app/model/report/report_schema.h"
#include "app/runtime/trace_line.h"
#include "windows/runner/common/integrity/utf8_to_wide.h"

namespace kivovpn::app {
namespace {

using report_checks::Refuse;

// The one encoding of a report: compact, members in order, only the escapes JSON requires.
std::string Encode(const Json& value) {
  try {
    return value.dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (const Json::exception&) {
    // A text that is not UTF-8 has no encoding.
    Refuse();
  }
}

// Whether the members come in the order the builder writes them; keys that share a rank (the
// fragments, written in the caller's order) may come in any order among themselves. Every key is
// one the schema admits, so each has a rank.
bool InWrittenOrder(const Json& object,
                    std::initializer_list<std::pair<std::string_view, int>> ranks) {
  int last = 0;
  for (const auto& [key, value] : object.items()) {
    int rank = 0;
    for (const auto& [name, position] : ranks) {
      if (key == name) rank = position;
    }
    if (rank < last) return false;
    last = rank;
  }
  return true;
}

bool InWrittenOrder(const Json& report) {
  constexpr int kFragments = 14;
  if (!InWrittenOrder(report, {{"schema_version", 1},    {"report_id", 2},
                               {"report_type", 3},       {"platform", 4},
                               {"app_version", 5},       {"app_build", 6},
                               {"created_at", 7},        {"consent", 8},
                               {"protocol", 9},          {"state", 10},
                               {"occurrences", 11},      {"error", 12},
                               {"duration_ms", 13},      {"environment", kFragments},
                               {"snapshot", kFragments}, {"checks", kFragments},
                               {"windows", kFragments},  {"repairs", kFragments},
                               {"events", 15},           {"truncated", 16},
                               {"dropped_events", 17}}) ||
      !InWrittenOrder(report.at("consent"), {{"mode", 1}, {"notice_version", 2}})) {
    return false;
  }
  if (const Json* error = FindMember(report, "error"); error != nullptr && !error->is_null()) {
    if (!InWrittenOrder(*error, {{"domain", 1},
                                 {"code", 2},
                                 {"operation", 3},
                                 {"stage", 4},
                                 {"http_status", 5},
                                 {"native", 6}})) {
      return false;
    }
    const Json* native = FindMember(*error, "native");
    if (native != nullptr && !native->is_null() &&
        !InWrittenOrder(*native, {{"domain", 1}, {"code", 2}})) {
      return false;
    }
  }
  if (const Json* events = FindMember(report, "events"); events != nullptr && !events->is_null()) {
    for (const Json& event : *events) {
      if (!InWrittenOrder(event, {{"source", 1},
                                  {"stage", 2},
                                  {"event", 3},
                                  {"offset_ms", 4},
                                  {"duration_ms", 5},
                                  {"code", 6},
                                  {"http_status", 7},
                                  {"span_id", 8},
                                  {"parent_span_id", 9}})) {
        return false;
      }
    }
  }
  return true;
}

size_t LimitFor(const Json& report) {
  return report.at("report_type") == "simple" ? kMaxSimpleDiagnosticReportBytes
                                              : kMaxFullDiagnosticReportBytes;
}

}  // namespace

FrozenDiagnosticReport FrozenDiagnosticReport::Create(const DiagnosticReportFields& fields,
                                                      RandomSource& random,
                                                      DiagnosticSupportCheck support) {
  const bool full = fields.kind == DiagnosticReportKind::kFull;
  const auto micros = fields.created_at.time_since_epoch().count();
  Json report = Json::object();
  report["schema_version"] = 1;
  report["report_id"] = NewDiagnosticId(random);
  report["report_type"] = full ? "full" : "simple";
  report["platform"] = "windows";
  report["app_version"] = fields.app_version;
  report["created_at"] = FormatTraceTime(micros);
  Json consent = Json::object();
  consent["mode"] = fields.consent == DiagnosticConsent::kManual ? "manual" : "automatic_opt_in";
  consent["notice_version"] = 1;
  report["consent"] = std::move(consent);
  report["protocol"] = fields.protocol;
  report["state"] = fields.state;
  report["occurrences"] = fields.occurrences;
  if (fields.error) report["error"] = fields.error->ToJson();

  // The report keeps its own copies of the caller's values. Only what JSON carries may be in
  // them: the general rules refuse any other value here (a floating-point NaN included), and a
  // text that is not UTF-8 has no encoding below.
  if (!fields.fragments.is_object()) Refuse();
  report_checks::Walk(fields.fragments, 0);
  for (const auto& [name, value] : fields.fragments.items()) {
    if (name != "environment" && name != "snapshot" && name != "checks" && name != "windows" &&
        name != "repairs") {
      Refuse();
    }
    report[name] = value;
  }
  // A simple report never carries a timeline, whatever the caller has.
  if (full && !fields.events.empty()) {
    Json events(fields.events);
    report_checks::Walk(events, 1);
    report["events"] = std::move(events);
  }
  report["truncated"] = fields.truncated;
  report["dropped_events"] = fields.dropped_events;

  ValidateDiagnosticReport(report, support);
  std::string text = Encode(report);
  if (text.size() > LimitFor(report)) throw DiagnosticsFailure(kDiagnosticTooLarge);
  return Freeze(std::move(report), std::vector<uint8_t>(text.begin(), text.end()));
}

FrozenDiagnosticReport FrozenDiagnosticReport::FromBytes(std::span<const uint8_t> bytes,
                                                         DiagnosticSupportCheck support) {
  if (bytes.size() > kMaxFullDiagnosticReportBytes) Refuse();
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!integrity::IsWellFormedUtf8(text)) Refuse();
  Json report;
  try {
    report = ParseJsonDocument(text);
  } catch (const FormatError&) {
    Refuse();
  }
  if (!report.is_object()) Refuse();
  ValidateDiagnosticReport(report, support);
  // The stored bytes are what is sent: only the one encoding the report builder writes is
  // accepted, so a body that was touched on disk is not passed off as the report. A duplicated
  // member ends here too, since the parsed object holds it once.
  if (Encode(report) != text || !InWrittenOrder(report)) Refuse();
  if (bytes.size() > LimitFor(report)) Refuse();
  return Freeze(std::move(report), std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

FrozenDiagnosticReport FrozenDiagnosticReport::Freeze(Json json, std::vector<uint8_t> body) {
  auto contents = std::make_shared<Contents>();
  contents->report_id = json.at("report_id").get<std::string>();
  contents->created_at = report_checks::Date(json.at("created_at"));
  contents->manual = json.at("consent").at("mode") == "manual";
  contents->json = std::move(json);
  contents->body = std::move(body);
  return FrozenDiagnosticReport(std::move(contents));
}

}  // namespace kivovpn::app
