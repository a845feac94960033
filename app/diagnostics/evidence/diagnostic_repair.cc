/*
 * Builds the clean-up repair entry: the constructor folds the code into the known ones, then
 * validates the object's own ToJson output as a one-item list of repairs, so an entry the schema
 * refuses throws during construction.
 */
#include "app/diagnostics/evidence/diagnostic_repair.h"

#include "app/model/report/diagnostic_code.h"
#include "app/model/report/report_schema.h"

namespace kivovpn::app {

DiagnosticRepair::DiagnosticRepair(std::string after, std::optional<std::string> code,
                                   int64_t duration_ms, std::string result)
    : after_(std::move(after)),
      code_(code ? std::optional<std::string>(DiagnosticCode(*code)) : std::nullopt),
      duration_ms_(duration_ms),
      result_(std::move(result)) {
  ValidateDiagnosticFragments(Json{{"repairs", Json::array({ToJson()})}});
}

Json DiagnosticRepair::ToJson() const {
  Json out = Json::object();
  // The id and the earlier state are constants here, so callers choose only the outcome, the code
  // and the duration.
  out["id"] = "cleanup";
  out["before"] = "failed";
  out["after"] = after_;
  out["result"] = result_;
  if (code_) out["code"] = *code_;
  out["duration_ms"] = duration_ms_;
  return out;
}

}  // namespace kivovpn::app
