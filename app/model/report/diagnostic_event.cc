/*
 * Holds one timeline entry and writes it as JSON. The constructor validates the entry through its
 * own JSON form, so the rules stay in ValidateDiagnosticEvent.
 */
#include "app/model/report/diagnostic_event.h"

#include "app/model/report/diagnostic_code.h"
#include "app/model/report/report_schema.h"

namespace kivovpn::app {

DiagnosticEvent::DiagnosticEvent(std::optional<std::string_view> code, std::string_view kind,
                                 std::string_view stage, std::optional<int64_t> http_status)
    : kind_(kind), stage_(stage), http_status_(http_status) {
  // DiagnosticCode would turn an absent code into "unknown_error".
  if (code) code_ = DiagnosticCode(code);
  // The 0 is a placeholder; offsets given to ToJson later are not checked here.
  ValidateDiagnosticEvent(ToJson(0));
}

Json DiagnosticEvent::ToJson(int64_t offset_ms) const {
  Json json = Json::object();
  json["source"] = "controller";
  json["stage"] = stage_;
  json["event"] = kind_;
  json["offset_ms"] = offset_ms;
  if (code_) json["code"] = *code_;
  if (http_status_) json["http_status"] = *http_status_;
  return json;
}

}  // namespace kivovpn::app
