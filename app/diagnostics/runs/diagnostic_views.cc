/*
 * Builds the lines the diagnostic page draws and turns the outcome of the API probe into a check
 * object. ApiProbeFailureOf and ApiProbePassed produce such an object; DiagnosticChecks reads a
 * list of them back and, for two ids, puts the locally observed cause in place of the check's own
 * code. Labels and shown codes come from the functions of diagnostic_texts. Nothing is kept
 * between calls, and a malformed check is skipped instead of failing the view.
 */
#include "app/diagnostics/runs/diagnostic_views.h"

#include "app/account/api_exception.h"
#include "app/diagnostics/evidence/diagnostic_snapshot.h"
#include "app/diagnostics/runs/diagnostic_texts.h"
#include "app/model/report/diagnostic_code.h"
#include "app/runtime/diagnostic_log.h"
#include "app/runtime/failure.h"

namespace kivovpn::app {
namespace {

// The range joins signed and unsigned 32-bit values, since the same Windows error can arrive
// either way: -2147467259 and 2147500037 are the same bits, and both are kept.
constexpr int64_t kLowestWindowsError = -2147483648LL;
constexpr int64_t kHighestWindowsError = 4294967295LL;

// Both bounds are included. A value outside them is dropped, not clamped, so no invented number is
// shown.
std::optional<int64_t> InRange(std::optional<int64_t> value, int64_t low, int64_t high) {
  if (!value || *value < low || *value > high) return std::nullopt;
  return value;
}

std::optional<std::string> OptionalText(const Json& object, const char* key) {
  const auto found = object.find(key);
  // A missing key and a value of the wrong type both read as none, so the get below cannot throw a
  // type error.
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

std::optional<int64_t> OptionalInt(const Json& object, const char* key) {
  const auto found = object.find(key);
  // Only JSON integers count; 1500.0 is a floating-point number and reads as none.
  if (found == object.end() || !found->is_number_integer()) return std::nullopt;
  return found->get<int64_t>();
}

}  // namespace

std::optional<std::string> DiagnosticCheckView::TlsReason() const {
  return ShownTlsReason(raw_tls_reason);
}

std::vector<DiagnosticCheckView> DiagnosticChecks(
    const std::optional<Json>& result, const std::optional<LocalDiagnosticFailure>& api_failure,
    const std::optional<LocalDiagnosticFailure>& native_failure) {
  std::vector<DiagnosticCheckView> views;
  if (!result || !result->is_object()) return views;
  const auto checks = result->find("checks");
  if (checks == result->end() || !checks->is_array()) return views;
  for (const Json& item : *checks) {
    // Each item is then read in a list of its own, so a refused check costs its own line and
    // leaves the others standing.
    if (!item.is_object()) continue;
    Json check;
    try {
      // Read as a report reads it, so its code is the report's.
      check = DiagnosticSnapshot::FromMap(Json{{"checks", Json::array({item})}})
                  .fragments()
                  .at("checks")
                  .at(0);
    } catch (const AppFailure&) {
      // A view never fails: a line that is not a check is not shown.
      continue;
    }
    DiagnosticCheckView view;
    view.id = check.at("id").get<std::string>();
    view.result = check.at("result").get<std::string>();
    view.age_ms = OptionalInt(check, "age_ms");
    // The nullopt arm makes the whole expression a temporary copy; binding it to a const reference
    // keeps it alive to the end of this iteration.
    const std::optional<LocalDiagnosticFailure>& failure =
        view.id == "api_reachability"       ? api_failure
        : view.id == "service_availability" ? native_failure
                                            : std::nullopt;
    // The local failure's code wins over the one in the check, which is read only when there is no
    // such failure.
    view.code = PanelDiagnosticCode(failure ? std::optional<std::string>(failure->code)
                                            : OptionalText(check, "code"));
    // Only an API check that did not pass is labelled by its cause: "request_timeout" gives
    // "Connexion de l’application", but the same code with a 503 gives "Accès aux services
    // KivoVPN".
    if (view.id == "api_reachability" && view.result != "passed") {
      view.label = DiagnosticApiCheckLabel(view.code.value_or(""),
                                           failure ? failure->http_status : std::nullopt);
    } else {
      view.label = DiagnosticCheckLabel(view.id);
    }
    if (failure) {
      view.windows_error = failure->windows_error;
      view.http_status = failure->http_status;
      view.raw_tls_reason = failure->tls_reason;
    }
    views.push_back(std::move(view));
  }
  return views;
}

std::vector<DiagnosticDeliveryView> DiagnosticDeliveries(const DiagnosticsController& diagnostics,
                                                         bool profile_loaded) {
  std::vector<DiagnosticDeliveryView> views;
  const std::optional<std::string>& sending = diagnostics.sending_report_id();
  for (const QueuedDiagnosticReport& report : diagnostics.PendingReports()) {
    DiagnosticDeliveryView view{.report_id = report.report_id(), .pending = true};
    // The order of the tests sets which text wins: sending, then paused for sign-in, then still
    // waiting, then stopped. A report that is both paused and stopped shows the pause.
    if (sending == report.report_id()) {
      view.status_text = "Envoi en cours…";
    } else if (report.paused_for_auth) {
      view.status_text = "Envoi suspendu : reconnectez-vous au même compte.";
    } else if (!report.terminal_code) {
      // Below the limit the queue still tries by itself; from the limit on, the text asks the user
      // to retry.
      view.status_text = report.automatic_attempt_count < kMaxAutomaticDiagnosticAttempts
                             ? "Rapport en attente d’envoi."
                             : "Envoi suspendu : réessayez manuellement.";
    } else {
      view.status_text = "Envoi arrêté. Consultez l’assistance.";
    }
    // While one report is being sent no line can be retried, not only that report's own.
    view.retryable = !report.terminal_code && !report.paused_for_auth && profile_loaded && !sending;
    views.push_back(std::move(view));
  }
  for (const DiagnosticReceipt& receipt : diagnostics.receipts()) {
    views.push_back({.report_id = receipt.report_id,
                     .status_text = "Rapport reçu par le serveur.",
                     .pending = false,
                     .retryable = false});
  }
  return views;
}

std::string DiagnosticDocumentText(const std::string& local_export) {
  // Parsing with exceptions off gives a discarded value for bad text. That is not an object, so
  // the input comes back unchanged.
  Json document = Json::parse(local_export, nullptr, false);
  if (!document.is_object() || !document.contains("report_id")) return local_export;
  document.erase("report_id");
  return document.dump(2);
}

// The error must hold an exception, because rethrowing a null pointer is undefined. Rethrowing it
// here lets the catch clauses sort it by type.
ApiProbeFailure ApiProbeFailureOf(std::exception_ptr error, int64_t duration_ms) {
  LocalDiagnosticFailure failure;
  std::string code;
  // Whether the code names a cause this computer established, not the service's answer.
  bool local_cause = false;
  try {
    std::rethrow_exception(error);
  } catch (const ApiException& api) {
    // The code of a locally established cause is preferred to the service's error code, and its
    // presence is what marks the cause as local.
    code =
        !api.diagnostic_failure_code().empty() ? api.diagnostic_failure_code() : api.error_code();
    local_cause = !api.diagnostic_failure_code().empty();
    failure.windows_error = api.diagnostic_windows_error();
    failure.http_status = api.diagnostic_http_status();
  } catch (const ChannelError& channel) {
    code = channel.code();
    local_cause = true;
  } catch (const TransportFailure& transport) {
    switch (transport.kind()) {
      case FailureKind::kSocket:
        code = "network_unreachable";
        failure.windows_error = transport.os_error();
        break;
      case FailureKind::kTls:
        code = "tls_handshake_failed";
        failure.tls_reason =
            DiagnosticLog::TlsFailureReason(transport.message(), transport.os_error_message());
        break;
      case FailureKind::kTimeout:
        code = "request_timeout";
        break;
      default:
        code = "unexpected_error";
    }
  } catch (const FormatError&) {
    code = "invalid_api_response";
  } catch (...) {
    code = "unexpected_error";
  }
  // A code the page has no name for becomes "unknown_error", which leads to the verdict "unknown"
  // below unless there is an HTTP status.
  failure.code = PanelDiagnosticCode(code).value_or("unknown_error");
  failure.windows_error = InRange(failure.windows_error, kLowestWindowsError, kHighestWindowsError);
  failure.http_status = InRange(failure.http_status, 100, 599);

  std::string result = "failed";
  // "failed" needs evidence about the service or the road to it. A 503 stays "failed" whatever the
  // code, and so does a "request_timeout" from the transport. A "broker_unavailable" from the
  // channel says nothing about the service, so it becomes "unknown".
  if (!failure.http_status) {
    // The label stands for the code's group here, so the texts compared below must match those of
    // DiagnosticApiCheckLabel to the letter.
    const std::string label = DiagnosticApiCheckLabel(failure.code, std::nullopt);
    if (local_cause || label == "Moteur VPN" || label == "Stockage protégé" ||
        label == "Résolution réseau" || label == "Autorisations" ||
        label == "Vérification technique" || failure.code == "api_transport_unsupported" ||
        failure.code == "unknown_error" || failure.code == "unexpected_error") {
      result = "unknown";
    }
  }
  // Only the check line takes the other code; the failure keeps "runtime_detection_failed" for the
  // page.
  const std::string check_code =
      failure.code == "runtime_detection_failed" ? "runtime_status_unavailable" : failure.code;
  Json check = {{"id", "api_reachability"},
                {"result", result},
                {"code", DiagnosticCode(check_code)},
                {"duration_ms", duration_ms},
                {"age_ms", 0}};
  return ApiProbeFailure{.failure = std::move(failure), .check = std::move(check)};
}

Json ApiProbePassed(int64_t duration_ms) {
  // The line has no "code", so DiagnosticChecks finds none to show unless a local API failure is
  // passed along with it.
  return Json{{"id", "api_reachability"},
              {"result", "passed"},
              {"duration_ms", duration_ms},
              {"age_ms", 0}};
}

}  // namespace kivovpn::app
