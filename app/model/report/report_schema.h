// The closed schema of a diagnostic report: every key, its values and bounds. A report that
// breaks any rule is refused with the one FormatError "Invalid structured diagnostic.".
#pragma once

#include "app/model/models.h"
#include "app/model/report/diagnostic_support_check.h"

namespace kivovpn::app {

void ValidateDiagnosticReport(const Json& report,
                              DiagnosticSupportCheck support = CheckDiagnosticSupport);

// The parts on their own: the error record, one timeline event, and the fragments of a report
// (or of any object holding them).
void ValidateDiagnosticError(const Json& error);
void ValidateDiagnosticEvent(const Json& event);
void ValidateDiagnosticFragments(const Json& object,
                                 DiagnosticSupportCheck support = CheckDiagnosticSupport);

}  // namespace kivovpn::app
