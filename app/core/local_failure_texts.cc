/*
 * Sorts an account-service error by where it arose and words it for the user, for the reports and
 * for the issue cards. An error counts as local when it carries a local diagnostic code and no
 * HTTP status; the text function answers for those alone, while the report record is built for any
 * error and lets the HTTP status outrank the local code. Text and record look codes up in separate
 * lists, so a code added to one must be considered for the other. Nothing is kept between calls,
 * and the functions need no order.
 */
#include "app/core/local_failure_texts.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "app/core/controller_texts.h"
#include "app/core/enrollment_issues.h"
#include "app/core/platform_error_texts.h"
#include "app/model/report/diagnostic_code.h"

namespace kivovpn::app {
namespace {

// None of these is in kSystemCodes, so a report files them under "client".
constexpr std::array<std::string_view, 4> kAddressResolutionCodes = {
    "api_bootstrap_unavailable", "api_resolution_unavailable", "api_resolver_invalid_response",
    "endpoint_resolution_failed"};
constexpr std::array<std::string_view, 2> kLocalServiceCodes = {"broker_unavailable",
                                                                "service_unavailable"};
constexpr std::array<std::string_view, 3> kBrokerTransportCodes = {
    "broker_write_failed", "broker_response_timeout", "broker_protocol_error"};
// Each of these is also in kSystemCodes: the text that blames the Windows component goes with the
// "system" domain in the report.
constexpr std::array<std::string_view, 7> kWindowsComponentCodes = {
    "native_bridge_unavailable",  "native_operation_failed", "broker_busy",
    "runtime_status_unavailable", "runtime_unavailable",     "service_configuration_mismatch",
    "maintenance_in_progress"};
constexpr std::array<std::string_view, 2> kNetworkTimeoutCodes = {"network_timeout",
                                                                  "request_timeout"};

// The local causes a report files under the system rather than the client.
constexpr std::array<std::string_view, 15> kSystemCodes = {
    "broker_unavailable",
    "broker_write_failed",
    "broker_response_timeout",
    "broker_protocol_error",
    "broker_busy",
    "runtime_owned_by_another_user",
    "runtime_detection_failed",
    "runtime_status_unavailable",
    "runtime_unavailable",
    "native_bridge_unavailable",
    "native_operation_failed",
    "service_configuration_mismatch",
    "service_unavailable",
    "maintenance_in_progress",
    "permission_denied",
};

constexpr char kAddressResolutionText[] =
    "KivoVPN ne peut pas résoudre l’adresse du service de connexion.";
constexpr char kWindowsComponentText[] =
    "Le composant Windows de KivoVPN n’est pas disponible. Réessayez.";
constexpr char kNetworkAttemptText[] =
    "La tentative de connexion réseau a échoué. Cela ne permet pas de déterminer si le service "
    "est indisponible.";
constexpr char kUnidentifiedCauseText[] =
    "La vérification n’a pas abouti. La cause n’est pas encore identifiée.";

// The range joins the signed and unsigned readings of a 32-bit error, so both forms pass:
// -2147024891 and 2147942405 are the same bits.
constexpr int64_t kLowestWindowsError = -2147483648LL;
constexpr int64_t kHighestWindowsError = 4294967295LL;

template <size_t N>
bool IsOneOf(const std::array<std::string_view, N>& list, std::string_view code) {
  return std::find(list.begin(), list.end(), code) != list.end();
}

// Both prefixes are needed because the test looks only at the start: "secure_storage_x" does not
// begin with "storage_".
bool IsStorageCode(std::string_view code) {
  return code.starts_with("storage_") || code.starts_with("secure_storage_");
}

// An HTTP status means the service replied, which rules out a local failure even when a local code
// is present too.
bool IsLocalFailure(const ApiException& error) {
  return !error.diagnostic_http_status() && error.local_diagnostic_code();
}

}  // namespace

// The first match wins, and the codes named one by one stand between the lists. A local failure
// does not go without a text, since an unlisted code ends at kUnidentifiedCauseText; nullopt
// therefore means "not local", not "unknown".
std::optional<std::string> LocalApiFailureMessage(const ApiException& error) {
  if (!IsLocalFailure(error)) return std::nullopt;
  const std::string code = *LocalDiagnosticCode(*error.local_diagnostic_code());
  if (IsStorageCode(code)) return kProtectedStorageUnusableText;
  if (IsOneOf(kAddressResolutionCodes, code)) return kAddressResolutionText;
  if (IsOneOf(kLocalServiceCodes, code)) return kLocalVpnServiceUnavailableText;
  if (IsOneOf(kBrokerTransportCodes, code)) return WireGuardPlatformErrorMessage(code);
  if (code == "runtime_owned_by_another_user") return kRuntimeOwnedByAnotherUserText;
  if (code == "runtime_detection_failed") return kRuntimeDetectionFailedText;
  if (code == "permission_denied") return kWireGuardPermissionDeniedText;
  if (IsOneOf(kWindowsComponentCodes, code)) return kWindowsComponentText;
  if (IsOneOf(kNetworkTimeoutCodes, code)) return kNetworkAttemptText;
  return kUnidentifiedCauseText;
}

DiagnosticError ApiFailureDiagnostic(const ApiException& error, std::string_view operation,
                                     std::string_view stage) {
  const std::optional<std::string>& local_code = error.local_diagnostic_code();
  // Without a local code the record carries the service's error code, and the domain is then "api"
  // or stays "client".
  const std::string_view code = local_code ? std::string_view(*local_code) : error.error_code();
  std::string_view domain = "client";
  // Tested first: an error with both a status of 500 and the local code "broker_busy" is filed
  // under "api", not "system".
  if (error.diagnostic_http_status()) {
    domain = "api";
  } else if (local_code) {
    if (IsStorageCode(code)) {
      domain = "storage";
    } else if (IsOneOf(kSystemCodes, code)) {
      domain = "system";
    }
  }
  DiagnosticErrorFields fields{.code = code,
                               .domain = domain,
                               .operation = operation,
                               .stage = stage,
                               .http_status = error.diagnostic_http_status()};
  const std::optional<int64_t> windows_error = error.diagnostic_windows_error();
  // A value outside the range leaves both native fields unset; the rest of the record is still
  // made.
  if (windows_error && *windows_error >= kLowestWindowsError &&
      *windows_error <= kHighestWindowsError) {
    fields.native_domain = "win32";
    fields.native_code = windows_error;
  }
  return DiagnosticError(fields);
}

// Status and code must both match: a 409 with another code, or "server_full" under another status,
// gives no card.
std::optional<DeviceEnrollmentIssue> LocationCapacityIssue(const ApiException& error) {
  if (error.status_code() == 409 && error.error_code() == "server_full") {
    return EnrollmentIssueCard(DeviceEnrollmentIssueKind::kServerFull);
  }
  if (error.status_code() == 503 && error.error_code() == "capacity_unavailable") {
    return EnrollmentIssueCard(DeviceEnrollmentIssueKind::kCapacityUnavailable);
  }
  return std::nullopt;
}

}  // namespace kivovpn::app
