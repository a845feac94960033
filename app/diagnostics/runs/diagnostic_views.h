// The diagnostic page's lines: the checks of the last run with the local cause behind a failed
// API or engine check, the reports still queued and the receipts, and the API probe's verdict.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "app/diagnostics/queue/diagnostics_controller.h"
#include "app/model/models.h"

namespace kivovpn::app {

// What a failed API probe or native snapshot failed with, as this computer saw it.
struct LocalDiagnosticFailure {
  std::string code = {};
  std::optional<int64_t> windows_error = {};
  std::optional<int64_t> http_status = {};
  std::optional<std::string> tls_reason = {};
};

struct DiagnosticCheckView {
  std::string id = {};
  std::string label = {};  // French source text
  std::string result = {};
  std::optional<int64_t> age_ms = {};
  std::optional<std::string> code = {};
  std::optional<int64_t> windows_error = {};
  std::optional<int64_t> http_status = {};
  std::optional<std::string> raw_tls_reason = {};

  // The TLS cause when it is one the page names.
  std::optional<std::string> TlsReason() const;
};

struct DiagnosticDeliveryView {
  std::string report_id = {};
  std::string status_text = {};  // French source text
  bool pending = false;          // still queued: it can be cancelled
  bool retryable = false;        // a retry may be asked for now
};

// One line for each check object under "checks" of the run's result (none without a list).
std::vector<DiagnosticCheckView> DiagnosticChecks(
    const std::optional<Json>& result, const std::optional<LocalDiagnosticFailure>& api_failure,
    const std::optional<LocalDiagnosticFailure>& native_failure);

// The queued reports, then the receipts, oldest first.
std::vector<DiagnosticDeliveryView> DiagnosticDeliveries(const DiagnosticsController& diagnostics,
                                                         bool profile_loaded);

// The complete diagnostic's document as the page shows it: the local export without the report's
// own id. The one id the user may quote to support is the one on the report's delivery line (the
// service's once received); a second id beside it would leave him to guess. Text that is no
// report is shown as it is.
std::string DiagnosticDocumentText(const std::string& local_export);

// The API probe that failed: the local cause and the check line it gives.
struct ApiProbeFailure {
  LocalDiagnosticFailure failure;
  Json check = {};  // {"id": "api_reachability", "result", "code", "duration_ms", "age_ms": 0}
};
ApiProbeFailure ApiProbeFailureOf(std::exception_ptr error, int64_t duration_ms);
// The probe's line when the service answered.
Json ApiProbePassed(int64_t duration_ms);

}  // namespace kivovpn::app
