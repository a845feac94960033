// The check of the support bundle a full report may carry in its `windows` fragment. The checker
// of that evidence is not there yet, so until it is every bundle is refused.
#pragma once

#include "app/core/models.h"

namespace kivovpn::app {

// Throws FormatError for a bundle that may not travel in a report.
using DiagnosticSupportCheck = void (*)(const Json& support);

void CheckDiagnosticSupport(const Json& support);

}  // namespace kivovpn::app
