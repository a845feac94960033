/*
 * Builds one check of a report and proves it against the report's schema before anyone can hold
 * it. The constructor folds the code, then validates its own ToJson output as a one-item list of
 * checks. FromMap first sends the input through DiagnosticSnapshot and then through that
 * constructor, so a code is mapped twice and DiagnosticCode must leave its own results unchanged.
 */
#include "app/diagnostics/evidence/diagnostic_check.h"

#include "app/diagnostics/evidence/diagnostic_snapshot.h"
#include "app/model/report/diagnostic_code.h"
#include "app/model/report/report_checks.h"
#include "app/model/report/report_schema.h"

namespace kivovpn::app {
namespace {

// A missing key and an explicit null both read as not set; a value of another type is refused.
std::optional<std::string> OptionalText(const Json& object, std::string_view key) {
  const auto found = object.find(key);
  if (found == object.end() || found->is_null()) return std::nullopt;
  if (!found->is_string()) report_checks::Refuse();
  return found->get<std::string>();
}

std::optional<int64_t> OptionalInt(const Json& object, std::string_view key) {
  const auto found = object.find(key);
  if (found == object.end() || found->is_null()) return std::nullopt;
  int64_t value = 0;
  if (!report_checks::AsInt64(*found, value)) report_checks::Refuse();
  return value;
}

}  // namespace

DiagnosticCheck::DiagnosticCheck(std::string id, std::string result, DiagnosticCheckDetails details)
    : id_(std::move(id)),
      result_(std::move(result)),
      code_(details.code ? std::optional<std::string>(DiagnosticCode(*details.code))
                         : std::nullopt),
      duration_ms_(details.duration_ms),
      age_ms_(details.age_ms) {
  // Runs in the body because ToJson reads the members, which must be set by then. A throw here
  // means that no object comes into being.
  ValidateDiagnosticFragments(Json{{"checks", Json::array({ToJson()})}});
}

DiagnosticCheck DiagnosticCheck::FromMap(const Json& object) {
  const DiagnosticSnapshot snapshot =
      DiagnosticSnapshot::FromMap(Json{{"checks", Json::array({object})}});
  const Json& item = snapshot.fragments().at("checks").at(0);
  return DiagnosticCheck(item.at("id").get<std::string>(), item.at("result").get<std::string>(),
                         {.code = OptionalText(item, "code"),
                          .duration_ms = OptionalInt(item, "duration_ms"),
                          .age_ms = OptionalInt(item, "age_ms")});
}

Json DiagnosticCheck::ToJson() const {
  Json out = Json::object();
  out["id"] = id_;
  out["result"] = result_;
  if (code_) out["code"] = *code_;
  // Asks whether a value is set, not whether it is nonzero, so a duration of 0 is still written.
  if (duration_ms_) out["duration_ms"] = *duration_ms_;
  if (age_ms_) out["age_ms"] = *age_ms_;
  return out;
}

}  // namespace kivovpn::app
