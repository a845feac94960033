// The diagnostic page's rules against the tables they were written from: the hint under a check,
// the badge, the age, the code line and the buttons.
#include <gtest/gtest.h>

#include <optional>
#include <string_view>

#include "app/ui/diagnostics/diagnostic_page_rules.h"

namespace kivovpn::app::ui {
namespace {

// The expected texts are written out here because the rules keep theirs in an unnamed namespace,
// so a change of wording has to be made in both places. The lines may break at other points than
// in the rules: adjacent literals are joined, and just the whole text is compared.
constexpr std::string_view kProtection =
    "Cette protection n’est pas confirmée. Ne supposez pas que le trafic est bloqué. Vérifiez les "
    "réglages et contactez l’assistance si le problème persiste.";
// Expected for an unknown result of a check that is not one of the two protections, whatever text
// its label has for a failure.
constexpr std::string_view kUnavailable =
    "Cette mesure est indisponible. Relancez le diagnostic. Si elle reste indéterminée, contactez "
    "l’assistance.";
// Expected for seven labels about the tunnel and its network settings, when their result is
// "failed".
constexpr std::string_view kReconnect =
    "Déconnectez puis reconnectez manuellement le VPN, puis relancez le diagnostic. Si le problème "
    "persiste, contactez l’assistance.";
// Reached in two ways: by the label of the protected storage check and by the storage codes of the
// API check.
constexpr std::string_view kStorage =
    "L’accès au stockage protégé a échoué. Relancez l’application, puis contactez l’assistance si "
    "le problème persiste.";
// Also reached in two ways: by the label "Autorisations" and by the API code "permission_denied".
constexpr std::string_view kPermissions =
    "Windows n’a pas confirmé les autorisations nécessaires. Contactez l’assistance pour vérifier "
    "les permissions.";
// The last resort of the lookup by label, for a failed check whose label has no text of its own.
constexpr std::string_view kOtherCheck =
    "Cette vérification a échoué. Relancez le diagnostic. Si le problème persiste, contactez "
    "l’assistance.";
// Expected for nine different codes, which lead the user to the same step.
constexpr std::string_view kLocalService =
    "Le service VPN local est indisponible. Fermez puis rouvrez KivoVPN.";
constexpr std::string_view kNetwork =
    "La tentative de connexion réseau a échoué. Cela ne permet pas de déterminer si le service est "
    "indisponible.";
constexpr std::string_view kUnreadable =
    "La réponse reçue n’a pas pu être interprétée. Consultez le code d’erreur.";
// The last resort of the lookup by code, for a code without a text of its own as well as for no
// code.
constexpr std::string_view kApiOther =
    "La vérification n’a pas abouti. La cause n’est pas encore identifiée.";

TEST(DiagnosticGuidance, ChecksByLabelFirstMatchWins) {
  struct Case {
    std::string_view label;
    std::string_view result;
    // Optional because having no hint is a result of its own: a row with nullopt fails if the
    // rules return an empty text instead.
    std::optional<std::string_view> guidance;
  };
  // The same label appears with several results to pin the order of the tests. "Kill switch" keeps
  // its text for failed and unknown, while "Moteur VPN" gets the unavailable text when unknown and
  // its own when failed.
  const Case cases[] = {
      {"Kill switch", "failed", kProtection},
      // The protection text comes before the one for an unavailable measurement.
      {"Kill switch", "unknown", kProtection},
      {"Protection WebRTC", "unknown", kProtection},
      {"Moteur VPN", "unknown", kUnavailable},
      {"Configuration du tunnel", "unknown", kUnavailable},
      // A result the page does not know reads as unknown.
      {"Routes du tunnel", "timed_out", kUnavailable},
      {"Configuration du tunnel", "failed", kReconnect},
      {"État du tunnel", "failed", kReconnect},
      {"Échange avec le serveur VPN", "failed", kReconnect},
      {"Routes du tunnel", "failed", kReconnect},
      {"Configuration DNS", "failed", kReconnect},
      {"Configuration IPv4", "failed", kReconnect},
      {"Configuration IPv6", "failed", kReconnect},
      {"Pilote VPN", "failed",
       "Le pilote VPN doit être vérifié. Contactez l’assistance avant de le modifier."},
      {"Moteur VPN", "failed",
       "Le moteur VPN n’est pas disponible. Relancez l’application. Si le problème persiste, "
       "contactez l’assistance."},
      {"Stockage protégé", "failed", kStorage},
      {"Certificat VPN", "failed",
       "Le certificat VPN n’est pas confirmé. Réessayez la connexion VPN, puis contactez "
       "l’assistance si le problème persiste."},
      {"Autorisations", "failed", kPermissions},
      {"Nettoyage du tunnel", "failed",
       "La déconnexion n’est pas confirmée. Utilisez « Terminer la déconnexion » si cette action "
       "est proposée. Sinon, contactez l’assistance."},
      {"Accès Internet", "failed", kOtherCheck},
      {"Vérification technique", "failed", kOtherCheck},
      // No text for the other results, not even for the protections.
      {"Kill switch", "passed", std::nullopt},
      {"Kill switch", "skipped", std::nullopt},
      {"Moteur VPN", "passed", std::nullopt},
  };
  for (const Case& c : cases) {
    // The id just has to differ from "api_reachability", so that the label decides. The optionals
    // compare the characters of their views and not the addresses, which matters as the rules and
    // this test hold separate literals.
    EXPECT_EQ(DiagnosticGuidance({.id = "x", .label = c.label, .result = c.result}), c.guidance)
        << c.label << " " << c.result;
  }
}

TEST(DiagnosticGuidance, ApiCheckByHttpStatusThenCode) {
  struct Case {
    std::optional<std::string_view> code;
    // This flag and the next one state presence alone: the rules learn that there is a status or a
    // known TLS reason, not which one.
    bool http_status;
    bool tls_reason;
    std::string_view result;
    // Not optional as in the test by label, because the rows use failed and unknown results, and
    // both must give a text.
    std::string_view guidance;
  };
  // The two tls_handshake_failed rows differ in the TLS flag alone, which picks between their
  // texts. "request_timeout" with an unknown result still gives the network text, as the API check
  // has no separate text for unknown. The storage codes are a sample, three of the ten that the
  // rules list.
  const Case cases[] = {
      // The answer's status comes before any code.
      {"network_unreachable", true, false, "failed",
       "Le service a renvoyé une réponse HTTP en erreur. Consultez le code d’erreur."},
      {"api_bootstrap_unavailable", false, false, "unknown",
       "KivoVPN ne peut pas résoudre l’adresse du service de connexion."},
      {"api_resolution_unavailable", false, false, "failed",
       "KivoVPN ne peut pas résoudre l’adresse du service de connexion."},
      {"endpoint_resolution_failed", false, false, "failed",
       "KivoVPN ne peut pas résoudre l’adresse du service de connexion."},
      {"runtime_detection_failed", false, false, "failed",
       "Windows n’a pas permis de vérifier l’installation de KivoVPN."},
      {"service_configuration_mismatch", false, false, "failed",
       "Windows n’a pas permis de vérifier l’installation de KivoVPN."},
      {"runtime_status_unavailable", false, false, "failed",
       "KivoVPN ne peut pas vérifier l’état du VPN. Réessayez la vérification."},
      {"runtime_owned_by_another_user", false, false, "failed",
       "Le VPN est utilisé par une autre session Windows. Fermez-le depuis cette session pour "
       "continuer."},
      {"broker_unavailable", false, false, "failed", kLocalService},
      {"broker_busy", false, false, "failed", kLocalService},
      {"service_unavailable", false, false, "failed", kLocalService},
      {"runtime_unavailable", false, false, "failed", kLocalService},
      {"native_bridge_unavailable", false, false, "failed", kLocalService},
      {"native_operation_failed", false, false, "failed", kLocalService},
      {"broker_write_failed", false, false, "failed", kLocalService},
      {"broker_response_timeout", false, false, "failed", kLocalService},
      {"broker_protocol_error", false, false, "failed", kLocalService},
      {"permission_denied", false, false, "failed", kPermissions},
      {"maintenance_in_progress", false, false, "failed",
       "Une installation est déjà en cours. Réessayez une fois terminée."},
      {"api_transport_unsupported", false, false, "failed",
       "KivoVPN ne peut pas utiliser la configuration réseau de cet ordinateur pour joindre le "
       "service."},
      {"tls_handshake_failed", false, true, "failed",
       "La connexion sécurisée au service n’a pas pu être vérifiée."},
      {"tls_handshake_failed", false, false, "failed",
       "La négociation de la connexion sécurisée a échoué. La cause n’est pas encore identifiée."},
      {"storage_access_denied", false, false, "failed", kStorage},
      {"storage_io_error", false, false, "failed", kStorage},
      {"secure_storage_write_failed", false, false, "failed", kStorage},
      {"network_unreachable", false, false, "failed", kNetwork},
      {"network_error", false, false, "failed", kNetwork},
      {"network_unavailable", false, false, "failed", kNetwork},
      {"request_timeout", false, false, "unknown", kNetwork},
      {"network_timeout", false, false, "failed", kNetwork},
      {"api_resolver_invalid_response", false, false, "unknown", kUnreadable},
      {"invalid_api_response", false, false, "failed", kUnreadable},
      {"invalid_response", false, false, "failed", kUnreadable},
      {"unknown_error", false, false, "failed", kApiOther},
      {std::nullopt, false, false, "failed", kApiOther},
  };
  // "Kill switch" is the label that the other lookup tests first, so a check sent there by mistake
  // would get the protection text in place of the text expected for its code.
  for (const Case& c : cases) {
    // The label of an API check never picks its text.
    EXPECT_EQ(DiagnosticGuidance({.id = "api_reachability",
                                  .label = "Kill switch",
                                  .result = c.result,
                                  .code = c.code,
                                  .has_http_status = c.http_status,
                                  .has_known_tls_reason = c.tls_reason}),
              c.guidance)
        << c.code.value_or("(none)");
  }
  // The result is tested before the HTTP status: a check that passed has no hint, although the
  // same flag decides the text of a failed one.
  EXPECT_EQ(DiagnosticGuidance({.id = "api_reachability",
                                .label = "Accès aux services KivoVPN",
                                .result = "passed",
                                .has_http_status = true}),
            std::nullopt);
}

TEST(DiagnosticBadge, EachResultItsIconToneAndText) {
  // The parentheses around the expected badge keep the commas inside its braces from splitting the
  // macro's arguments.
  EXPECT_EQ(DiagnosticBadgeOf("passed"),
            (DiagnosticBadge{"check_circle", DiagnosticTone::kSuccess, "Vérifié"}));
  EXPECT_EQ(DiagnosticBadgeOf("failed"),
            (DiagnosticBadge{"error", DiagnosticTone::kError, "Problème détecté"}));
  EXPECT_EQ(DiagnosticBadgeOf("skipped"),
            (DiagnosticBadge{"do_not_disturb_on", DiagnosticTone::kSecondary, "Non exécuté"}));
  // Any word other than the three known ones gets the neutral badge. "Passed" shows that case
  // counts, and the empty word that a missing result does not read as a success.
  for (const std::string_view other : {"unknown", "", "Passed"}) {
    EXPECT_EQ(DiagnosticBadgeOf(other),
              (DiagnosticBadge{"help", DiagnosticTone::kSecondary, "Indéterminé"}))
        << other;
  }
}

TEST(DiagnosticAge, SecondsRoundedUp) {
  // The values sit on both sides of a whole second: 1000 stays at 1, 1001 becomes 1 + 1 = 2, and
  // 59999 becomes 59 + 1 = 60.
  const std::pair<int64_t, int64_t> cases[] = {{0, 0},       {1, 1},        {999, 1},
                                               {1000, 1},    {1001, 2},     {2000, 2},
                                               {59999, 60},  {60001, 61}};
  for (const auto& [ms, seconds] : cases) EXPECT_EQ(DiagnosticAgeSeconds(ms), seconds) << ms;
}

TEST(DiagnosticCodeLine, FailedAndUnknownOnlyWithUnknownErrorForNone) {
  struct Case {
    std::string_view result;
    std::optional<std::string_view> code;
    std::optional<std::string_view> line;
  };
  // Whether there is a line depends on the result, and the code just fills it. A failed check
  // without a code still has the line "unknown_error", while a passed check has none even with a
  // code at hand.
  const Case cases[] = {
      {"failed", std::nullopt, "unknown_error"},
      {"failed", "", "unknown_error"},
      {"unknown", std::nullopt, "unknown_error"},
      {"failed", "handshake_timeout", "handshake_timeout"},
      {"unknown", "request_timeout", "request_timeout"},
      {"passed", "handshake_timeout", std::nullopt},
      {"skipped", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    // The id plays no part in this rule, which reads the result and the code.
    EXPECT_EQ(DiagnosticCodeLine({.id = "handshake", .result = c.result, .code = c.code}), c.line)
        << c.result;
  }
  // The results with a code line are also those with a tile of their own, as both rules rest on
  // the same test of the result.
  EXPECT_TRUE(DiagnosticCheckStandsAlone("failed"));
  EXPECT_TRUE(DiagnosticCheckStandsAlone("unknown"));
  EXPECT_FALSE(DiagnosticCheckStandsAlone("passed"));
  EXPECT_FALSE(DiagnosticCheckStandsAlone("skipped"));
}

// While anything of a run goes on, the button reads running, the progress shows and the last
// outcome (notice and document) waits: a finished part never reads as the end.
TEST(DiagnosticPanelButtons, EnableMatrix) {
  struct Case {
    // Printed when a row fails, so that the state can be found without decoding its flags.
    const char* name;
    DiagnosticActivity activity;
    DiagnosticPanelButtons buttons;
  };
  // Flags left out of the braces keep their default of false, so a row names what must be true and
  // still checks the rest. For "user diagnostic", the outcome and both enabled flags must be
  // false, while repair_shown follows can_repair_cleanup. Signing out disables the diagnostic but
  // keeps the last outcome on the page.
  const Case cases[] = {
      {"idle", {}, {.outcome_shown = true, .diagnostic_enabled = true}},
      {"idle with a repair offered",
       {.can_repair_cleanup = true},
       {.outcome_shown = true,
        .diagnostic_enabled = true,
        .repair_shown = true,
        .repair_enabled = true}},
      {"user diagnostic",
       {.user_diagnostic_running = true, .can_repair_cleanup = true},
       {.working = true, .repair_shown = true}},
      {"complete collection",
       {.complete_diagnostic_collecting = true, .complete_diagnostic_running = true},
       {.working = true}},
      // The repair is not offered while it runs.
      {"repair", {.cleanup_repair_running = true}, {.working = true}},
      // Between the collection and the delivery, and while the report is sent.
      {"complete diagnostic between its steps",
       {.complete_diagnostic_running = true, .can_repair_cleanup = true},
       {.working = true, .repair_shown = true}},
      {"complete diagnostic sending",
       {.complete_diagnostic_collecting = true,
        .complete_diagnostic_running = true,
        .can_repair_cleanup = true},
       {.working = true, .repair_shown = true}},
      {"signing out", {.signing_out = true}, {.outcome_shown = true}},
  };
  // The defaulted equality compares all five fields, so a button enabled by mistake fails the row
  // as surely as a missing one.
  for (const Case& c : cases) EXPECT_EQ(DiagnosticPanelButtonsOf(c.activity), c.buttons) << c.name;
}

// The age counts from the measurement on; a check that did not run has none.
TEST(DiagnosticAge, ShownOnlyForChecksThatRanCountingUp) {
  struct Case {
    std::string_view result;
    std::optional<int64_t> age_ms;
    int64_t elapsed_ms;
    // Zero and none are different answers: an age of 0 with no time elapsed shows 0 seconds, while
    // a missing age shows nothing.
    std::optional<int64_t> shown;
  };
  // The sum is rounded, not its parts: 1500 + 60000 = 61500 ms gives 61 + 1 = 62 seconds. The
  // skipped row with an age of 1500 shows that the result is decisive even when an age is present.
  const Case cases[] = {
      {"passed", 0, 0, 0},
      {"passed", 0, 1, 1},
      {"passed", 0, 5000, 5},
      {"passed", 0, 5001, 6},
      {"failed", 1500, 0, 2},
      {"failed", 1500, 60000, 62},
      {"unknown", 0, 999, 1},
      // The clock never makes an age younger than measured.
      {"passed", 1000, -5000, 1},
      {"skipped", 1500, 60000, std::nullopt},
      {"skipped", std::nullopt, 60000, std::nullopt},
      {"passed", std::nullopt, 60000, std::nullopt},
  };
  for (const Case& c : cases) {
    // A missing age is printed as -1, a value that no row uses as an age.
    EXPECT_EQ(DiagnosticShownAgeSeconds(c.result, c.age_ms, c.elapsed_ms), c.shown)
        << c.result << " " << c.age_ms.value_or(-1) << " + " << c.elapsed_ms;
  }
}

}  // namespace
}  // namespace kivovpn::app::ui
