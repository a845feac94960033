/*
 * Runs the bundle check for its verdict alone, dropping the checked copy, and turns its
 * FormatError into the report's own refusal.
 */
#include "app/model/report/diagnostic_support_check.h"

#include "app/diagnostics/evidence/diagnostic_support.h"
#include "app/model/report/report_checks.h"
#include "app/runtime/failure.h"

namespace kivovpn::app {

void CheckDiagnosticSupport(const Json& support) {
  try {
    DiagnosticSupport::Validate(support);
  } catch (const FormatError&) {
    report_checks::Refuse();
  }
}

}  // namespace kivovpn::app
