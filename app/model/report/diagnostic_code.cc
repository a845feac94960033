#include "app/model/report/diagnostic_code.h"

#include "app/runtime/diagnostic_codes.h"

namespace kivovpn::app {

std::string DiagnosticCode(std::optional<std::string_view> code) {
  if (!code) return "unknown_error";
  if (*code == "network_unreachable") return "network_error";
  // The resolver's own refusal is the native side's failure as far as a report is concerned.
  if (*code == "api_resolver_invalid_response") return "native_operation_failed";
  if (IsKnownDiagnosticCode(*code)) return std::string(*code);
  return "unknown_error";
}

std::optional<std::string> LocalDiagnosticCode(std::optional<std::string_view> code) {
  if (!code) return std::nullopt;
  if (IsKnownFailureCode(*code)) return std::string(*code);
  return "unknown_error";
}

}  // namespace kivovpn::app
