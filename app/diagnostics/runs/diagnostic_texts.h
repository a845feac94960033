// The words the diagnostic page shows for codes and checks: French source texts, translated when
// shown, and the codes the page may name.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/model/report/diagnostics_failure.h"

namespace kivovpn::app {

// The label of the API reachability check that did not pass: with an HTTP status the service
// answered; otherwise the part of the road the code points at.
std::string DiagnosticApiCheckLabel(std::string_view code, std::optional<int64_t> http_status);

// The label of a check line by its id (the API check's failure label aside).
std::string DiagnosticCheckLabel(std::string_view check_id);

// The local cause as the page's lines name it: the local code of the trace and texts, and also
// "network_unreachable", which the page tells apart from the other failures of the road.
std::optional<std::string> PanelDiagnosticCode(std::optional<std::string_view> code);

// An update failure's detailed code folded into the codes reports carry.
std::string UpdateReportCode(std::string_view code);

// The TLS cause a check line may show, or none for anything else.
std::optional<std::string> ShownTlsReason(const std::optional<std::string>& raw);

// The code of the queue's last failure as the page shows it: known codes and the queue's own
// (the store channel's plural codes too), anything else "unknown_error"; none without failure.
std::optional<std::string> DiagnosticDeliveryCode(const std::optional<DiagnosticsFailure>& failure);
// The failure's HTTP status when it is one.
std::optional<int64_t> DiagnosticDeliveryHttpStatus(
    const std::optional<DiagnosticsFailure>& failure);
// The sentence under a failed delivery, or none (no failure, or only a collection that failed or
// was cancelled).
std::optional<std::string> DiagnosticDeliveryError(
    const std::optional<DiagnosticsFailure>& failure);

}  // namespace kivovpn::app
