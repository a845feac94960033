// The check of the support bundle a full report may carry in its `windows` fragment: the support
// evidence checker's, under the report's one refusal.
#pragma once

#include "app/model/models.h"

namespace kivovpn::app {

// Throws FormatError for a bundle that may not travel in a report.
using DiagnosticSupportCheck = void (*)(const Json& support);

// DiagnosticSupport::Validate; a refused bundle is the report's "Invalid structured diagnostic.".
// Defined beside that checker (app/diagnostics/evidence/): a program that calls it, also as the
// default of the report's readers, links the evidence library.
void CheckDiagnosticSupport(const Json& support);

}  // namespace kivovpn::app
