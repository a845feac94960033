/*
 * Hands every support bundle, its contents unread, straight to report_checks::Refuse.
 */
#include "app/diagnostics/report/diagnostic_support_check.h"

#include "app/diagnostics/report/report_checks.h"

namespace kivovpn::app {

void CheckDiagnosticSupport(const Json& /*support*/) { report_checks::Refuse(); }

}  // namespace kivovpn::app
