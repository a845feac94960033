/*
 * Turns diagnostic codes, check ids and delivery failures into the French labels and the smaller
 * code sets that the page and the reports use. The functions keep no state between calls and
 * compare words exactly, case included. A word without a rule falls through to the function's own
 * last resort: a general label, the code unchanged, "unknown_error" or nothing. The label texts
 * also serve as categories: ApiProbeFailureOf compares the result of DiagnosticApiCheckLabel with
 * them to reach its verdict, so changing a label here means changing it there too.
 */
#include "app/diagnostics/runs/diagnostic_texts.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <utility>

#include "app/model/report/diagnostic_code.h"
#include "app/runtime/diagnostic_codes.h"

namespace kivovpn::app {
namespace {

// The list and the literals it views live until the call ends, so callers can write the words in
// place.
bool OneOf(std::initializer_list<std::string_view> words, std::string_view word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

// Shared by the label function and the table below, so a service that answered with an error and
// one that passed carry the same label.
constexpr char kServicesLabel[] = "Accès aux services KivoVPN";

}  // namespace

std::string DiagnosticApiCheckLabel(std::string_view code, std::optional<int64_t> http_status) {
  // The status is tested before the code: with "request_timeout" and 503 the label is the
  // services' one, because an HTTP answer shows the road to the service was open. The groups below
  // share no code, so their own order does not matter.
  if (http_status) return kServicesLabel;
  if (OneOf({"api_bootstrap_unavailable", "api_resolution_unavailable",
             "api_resolver_invalid_response", "endpoint_resolution_failed"},
            code)) {
    return "Résolution réseau";
  }
  if (OneOf({"storage_access_denied", "storage_corrupt", "storage_decryption_failed",
             "storage_error", "storage_failure", "storage_io_error", "storage_unavailable",
             "secure_storage_corrupt", "secure_storage_read_failed", "secure_storage_write_failed"},
            code)) {
    return "Stockage protégé";
  }
  if (OneOf({"broker_unavailable", "broker_busy", "broker_write_failed", "broker_response_timeout",
             "broker_protocol_error", "runtime_detection_failed", "runtime_status_unavailable",
             "runtime_unavailable", "runtime_owned_by_another_user",
             "service_configuration_mismatch", "service_unavailable", "native_bridge_unavailable",
             "native_operation_failed", "maintenance_in_progress"},
            code)) {
    return "Moteur VPN";
  }
  if (code == "permission_denied") return "Autorisations";
  if (OneOf({"network_unreachable", "network_error", "network_unavailable", "network_timeout",
             "request_timeout", "tls_handshake_failed", "api_transport_unsupported",
             "invalid_api_response", "invalid_response"},
            code)) {
    return "Connexion de l’application";
  }
  // ApiProbeFailureOf reads this label as "cause not established", so a new code left off the
  // lists above turns a probe without an HTTP status into "unknown" rather than "failed".
  return "Vérification technique";
}

std::string DiagnosticCheckLabel(std::string_view check_id) {
  // The size must follow the rows. Too small a number does not compile; too large a one adds pairs
  // with an empty id and an empty label.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 17> kLabels = {{
      {"api_reachability", kServicesLabel},
      {"service_availability", "Moteur VPN"},
      {"driver_availability", "Pilote VPN"},
      {"secure_storage", "Stockage protégé"},
      {"tunnel_configuration", "Configuration du tunnel"},
      {"tunnel_connection", "État du tunnel"},
      {"handshake", "Échange avec le serveur VPN"},
      {"routing", "Routes du tunnel"},
      {"dns", "Configuration DNS"},
      {"ipv4", "Configuration IPv4"},
      {"ipv6", "Configuration IPv6"},
      {"kill_switch", "Kill switch"},
      {"webrtc", "Protection WebRTC"},
      {"certificate", "Certificat VPN"},
      {"cleanup", "Nettoyage du tunnel"},
      {"connectivity", "Accès Internet"},
      {"permissions", "Autorisations"},
  }};
  for (const auto& [id, label] : kLabels) {
    if (id == check_id) return std::string(label);
  }
  return "Vérification technique";
}

std::optional<std::string> PanelDiagnosticCode(std::optional<std::string_view> code) {
  // An empty optional compares unequal to the literal, so the dereference is reached only when a
  // code is present.
  if (code == "network_unreachable") return std::string(*code);
  return LocalDiagnosticCode(code);
}

// Many detailed codes fold into one: "update_hash_mismatch" and "update_archive_unsafe" both give
// "update_verification_failed". No result is itself a code with a rule, so folding twice gives the
// same as folding once.
std::string UpdateReportCode(std::string_view code) {
  if (code == "update_application_signature_invalid") return "update_unsigned_application";
  if (OneOf({"update_application_open_failed", "update_archive_extract_failed",
             "update_portable_target_invalid"},
            code)) {
    return "update_storage_failed";
  }
  if (code == "update_portable_replace_failed") return "update_install_failed";
  if (code == "update_application_architecture_mismatch") return "update_unsupported";
  if (OneOf({"update_download_http_error", "update_download_redirect_rejected",
             "update_download_network_error", "update_download_timeout",
             "update_download_url_invalid", "update_download_too_large", "update_download_empty"},
            code)) {
    return "update_download_failed";
  }
  // Only a timeout outside the download lands here; "update_download_timeout" was already taken by
  // the download group above.
  if (code == "update_network_timeout") return "update_network_failed";
  if (OneOf({"update_hash_mismatch", "update_signature_invalid", "update_publisher_mismatch",
             "update_untrusted_publisher", "update_version_mismatch",
             "update_package_architecture_mismatch", "update_package_mode_mismatch",
             "update_archive_invalid", "update_archive_unsafe", "update_archive_too_large",
             "update_portable_manifest_invalid", "update_package_version_mismatch"},
            code)) {
    return "update_verification_failed";
  }
  if (code == "update_prepare_failed") return "update_request_failed";
  if (code == "update_uac_cancelled") return "update_cancelled";
  // A code without a rule passes unchanged, so callers can hand over codes that are already
  // folded.
  return std::string(code);
}

std::optional<std::string> ShownTlsReason(const std::optional<std::string>& raw) {
  // A list of allowed words: a reason outside it is withheld from the page, while the caller's raw
  // value stays as it was.
  if (raw &&
      OneOf({"certificate_expired", "certificate_not_yet_valid", "certificate_hostname_mismatch",
             "certificate_issuer_missing", "certificate_self_signed", "certificate_revoked",
             "certificate_verify_failed", "protocol_rejected", "handshake_rejected", "peer_closed"},
            *raw)) {
    return raw;
  }
  return std::nullopt;
}

std::optional<std::string> DiagnosticDeliveryCode(
    const std::optional<DiagnosticsFailure>& failure) {
  if (!failure) return std::nullopt;
  const std::string& code = failure->code();
  // The singular and plural spellings are different codes and both are needed:
  // "diagnostic_rate_limited" and "diagnostics_rate_limited" each come through as they are.
  if (IsKnownDiagnosticCode(code) ||
      OneOf({"invalid_diagnostic", "diagnostic_conflict", "diagnostic_too_large",
             "diagnostic_quota_exceeded", "diagnostics_unavailable",
             "diagnostic_content_unavailable", "diagnostic_session_required",
             "diagnostics_storage_failed", "diagnostic_delivery_unknown", "diagnostic_rate_limited",
             "diagnostic_queue_full", "diagnostic_environment_invalid",
             "diagnostic_preparation_failed", "diagnostic_collection_failed",
             "diagnostic_cancelled", "broker_unavailable", "runtime_detection_failed",
             // What the store channel itself refuses with, which the queue records as it is.
             "diagnostics_busy", "diagnostics_stale_session", "diagnostics_rate_limited",
             "diagnostics_queue_full", "diagnostics_conflict", "diagnostics_expired",
             "diagnostics_consent_required", "diagnostics_not_found", "diagnostics_not_ready"},
            code)) {
    return code;
  }
  // A failure with an unlisted code still yields a value, so the page can tell it from no failure
  // at all.
  return "unknown_error";
}

std::optional<int64_t> DiagnosticDeliveryHttpStatus(
    const std::optional<DiagnosticsFailure>& failure) {
  if (!failure || !failure->http_status()) return std::nullopt;
  const int64_t status = *failure->http_status();
  // Both bounds are included: 100 and 599 pass, while 0 or 600 counts as no status.
  if (status < 100 || status > 599) return std::nullopt;
  return status;
}

std::optional<std::string> DiagnosticDeliveryError(
    const std::optional<DiagnosticsFailure>& failure) {
  // Only the sentence is left out for these two codes; DiagnosticDeliveryCode still names
  // "diagnostic_collection_failed".
  if (!failure || failure->code() == "diagnostic_collection_failed" ||
      failure->code() == kDiagnosticCancelled) {
    return std::nullopt;
  }
  return "Le rapport n’a pas pu être envoyé ou enregistré. Le VPN continue de fonctionner "
         "indépendamment.";
}

}  // namespace kivovpn::app
