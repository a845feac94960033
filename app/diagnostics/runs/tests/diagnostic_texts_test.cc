// The page's words for codes and checks, as tables.
#include "app/diagnostics/runs/diagnostic_texts.h"

#include <gtest/gtest.h>

#include <string>

namespace kivovpn::app {
namespace {

// An HTTP status takes precedence over the code: network_unreachable with 502 is labelled as
// access to the services, while the same code without a status is labelled as the application's
// own connection. Without a status the code picks the part of the road, and unknown_error gets the
// general label.
TEST(DiagnosticTextsTest, TheApiCheckIsLabelledByStatusThenByThePartOfTheRoad) {
  const struct {
    std::string code;
    std::optional<int64_t> status;
    std::string label;
  } kCases[] = {
      {"service_unavailable", 503, "Accès aux services KivoVPN"},
      {"network_unreachable", 502, "Accès aux services KivoVPN"},
      {"api_resolver_invalid_response", std::nullopt, "Résolution réseau"},
      {"endpoint_resolution_failed", std::nullopt, "Résolution réseau"},
      {"secure_storage_read_failed", std::nullopt, "Stockage protégé"},
      {"runtime_detection_failed", std::nullopt, "Moteur VPN"},
      {"maintenance_in_progress", std::nullopt, "Moteur VPN"},
      {"permission_denied", std::nullopt, "Autorisations"},
      {"network_unreachable", std::nullopt, "Connexion de l’application"},
      {"tls_handshake_failed", std::nullopt, "Connexion de l’application"},
      {"invalid_response", std::nullopt, "Connexion de l’application"},
      {"unknown_error", std::nullopt, "Vérification technique"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(DiagnosticApiCheckLabel(c.code, c.status), c.label) << c.code;
  }
  EXPECT_EQ(DiagnosticCheckLabel("handshake"), "Échange avec le serveur VPN");
  EXPECT_EQ(DiagnosticCheckLabel("kill_switch"), "Kill switch");
  // A check name without a label of its own falls back to the same general label that
  // unknown_error gets above.
  EXPECT_EQ(DiagnosticCheckLabel("proxy_settings"), "Vérification technique");
}

// Many detailed updater codes fold into fewer report codes: update_download_timeout and
// update_download_empty both become update_download_failed, while update_network_timeout keeps to
// the network group. A code that is already a report code maps to itself, and one outside the
// mapping passes through unchanged instead of becoming unknown_error.
TEST(DiagnosticTextsTest, UpdateFailuresFoldIntoTheReportsCodes) {
  const struct {
    std::string code;
    std::string report;
  } kCases[] = {
      {"update_application_signature_invalid", "update_unsigned_application"},
      {"update_archive_extract_failed", "update_storage_failed"},
      {"update_portable_replace_failed", "update_install_failed"},
      {"update_application_architecture_mismatch", "update_unsupported"},
      {"update_download_timeout", "update_download_failed"},
      {"update_download_empty", "update_download_failed"},
      {"update_network_timeout", "update_network_failed"},
      {"update_package_mode_mismatch", "update_verification_failed"},
      {"update_prepare_failed", "update_request_failed"},
      {"update_uac_cancelled", "update_cancelled"},
      {"update_install_failed", "update_install_failed"},
      {"anything_else", "anything_else"},
  };
  for (const auto& c : kCases) EXPECT_EQ(UpdateReportCode(c.code), c.report) << c.code;
}

// The "diagnostics_" prefix alone is not enough to be shown: diagnostics_busy passes, but
// diagnostics_invented becomes unknown_error like any other unlisted code. A new store code
// therefore has to be made known to DiagnosticDeliveryCode before its name can appear.
TEST(DiagnosticTextsTest, TheDeliveryCodeNamesKnownAndQueueCodesTheStoresPluralOnesToo) {
  const struct {
    std::string code;
    std::string shown;
  } kCases[] = {
      {"rate_limited", "rate_limited"},
      {"diagnostic_queue_full", "diagnostic_queue_full"},
      {"diagnostic_session_required", "diagnostic_session_required"},
      {"diagnostics_storage_failed", "diagnostics_storage_failed"},
      {"diagnostics_busy", "diagnostics_busy"},
      {"diagnostics_stale_session", "diagnostics_stale_session"},
      {"diagnostics_rate_limited", "diagnostics_rate_limited"},
      {"diagnostics_queue_full", "diagnostics_queue_full"},
      {"diagnostics_conflict", "diagnostics_conflict"},
      {"diagnostics_expired", "diagnostics_expired"},
      {"diagnostics_consent_required", "diagnostics_consent_required"},
      {"diagnostics_not_found", "diagnostics_not_found"},
      {"diagnostics_not_ready", "diagnostics_not_ready"},
      {"diagnostics_invented", "unknown_error"},
      {"service_said_no", "unknown_error"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(DiagnosticDeliveryCode(DiagnosticsFailure(c.code)), c.shown) << c.code;
  }
  // No failure stays no code; unknown_error is kept for a failure whose code is not recognised.
  EXPECT_EQ(DiagnosticDeliveryCode(std::nullopt), std::nullopt);

  // Only a plausible HTTP status is passed on. 99 and 600 lie just outside the range 100 to 599
  // and are dropped, so the result is absent and not a clamped number.
  EXPECT_EQ(DiagnosticDeliveryHttpStatus(DiagnosticsFailure("x", 503)), 503);
  EXPECT_EQ(DiagnosticDeliveryHttpStatus(DiagnosticsFailure("x", 99)), std::nullopt);
  EXPECT_EQ(DiagnosticDeliveryHttpStatus(DiagnosticsFailure("x", 600)), std::nullopt);
  EXPECT_EQ(DiagnosticDeliveryHttpStatus(std::nullopt), std::nullopt);

  // A failed collection and a cancelled run give no delivery message, while diagnostics_busy does.
  EXPECT_EQ(DiagnosticDeliveryError(DiagnosticsFailure("diagnostic_collection_failed")),
            std::nullopt);
  EXPECT_EQ(DiagnosticDeliveryError(DiagnosticsFailure("diagnostic_cancelled")), std::nullopt);
  // Compared character for character, including the typographic apostrophes, so a change of
  // wording in the text must be made here too.
  EXPECT_EQ(DiagnosticDeliveryError(DiagnosticsFailure("diagnostics_busy")),
            "Le rapport n’a pas pu être envoyé ou enregistré. Le VPN continue de fonctionner "
            "indépendamment.");
  EXPECT_EQ(DiagnosticDeliveryError(std::nullopt), std::nullopt);
}

// Listed codes reach the page unchanged and an unlisted one, such as made_up, becomes
// unknown_error. An absent code stays absent, so the page can tell "no problem code" from "a code
// it does not know".
TEST(DiagnosticTextsTest, ThePageKeepsTheLocalCodesAndTheUnreachableNetwork) {
  EXPECT_EQ(PanelDiagnosticCode("network_unreachable"), "network_unreachable");
  EXPECT_EQ(PanelDiagnosticCode("api_resolver_invalid_response"), "api_resolver_invalid_response");
  EXPECT_EQ(PanelDiagnosticCode("runtime_detection_failed"), "runtime_detection_failed");
  EXPECT_EQ(PanelDiagnosticCode("broker_busy"), "broker_busy");
  EXPECT_EQ(PanelDiagnosticCode("made_up"), "unknown_error");
  EXPECT_EQ(PanelDiagnosticCode(std::nullopt), std::nullopt);
}

// An unlisted TLS reason is dropped, unlike an unlisted code in PanelDiagnosticCode, which turns
// into unknown_error. An unlisted reason and an absent one therefore look the same to the caller.
TEST(DiagnosticTextsTest, OnlyTheNamedTlsCausesAreShown) {
  EXPECT_EQ(ShownTlsReason("certificate_expired"), "certificate_expired");
  EXPECT_EQ(ShownTlsReason("peer_closed"), "peer_closed");
  EXPECT_EQ(ShownTlsReason("something_else"), std::nullopt);
  EXPECT_EQ(ShownTlsReason(std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace kivovpn::app
