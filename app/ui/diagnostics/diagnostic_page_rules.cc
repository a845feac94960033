/*
 * Maps a check's id, label, result and code to the French texts, badge and age that the diagnostic
 * page shows, through functions that keep no state. DiagnosticGuidance drops passed and skipped
 * results, normalises the rest and hands the check to ApiGuidance when its id is api_reachability,
 * otherwise to CheckGuidance. Both return at the first match, so the order of their tests is part
 * of the rule. The hint, the code line and the separate tile share one test of the result,
 * FailedOrUnknown, and so appear for the same checks.
 */
#include "app/ui/diagnostics/diagnostic_page_rules.h"

#include <algorithm>
#include <initializer_list>

namespace kivovpn::app::ui {
namespace {

using Words = std::initializer_list<std::string_view>;

bool OneOf(std::string_view word, Words words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

// Defined by exclusion, so an unexpected word such as "timed_out" counts as a problem to show and
// does not pass for a success.
bool FailedOrUnknown(std::string_view result) {
  return result != "passed" && result != "skipped";
}

// A result the page does not know reads as unknown.
std::string_view Normalised(std::string_view result) {
  return OneOf(result, {"passed", "failed", "skipped"}) ? result : "unknown";
}

// Used for the storage codes of the API check and for the protected storage label, so both give
// the same advice.
constexpr std::string_view kStorageFailed =
    "L’accès au stockage protégé a échoué. Relancez l’application, puis contactez l’assistance si "
    "le problème persiste.";
constexpr std::string_view kPermissions =
    "Windows n’a pas confirmé les autorisations nécessaires. Contactez l’assistance pour vérifier "
    "les permissions.";

std::string_view ApiGuidance(const DiagnosticCheckFacts& check) {
  // A status means that the service answered, so it is tested before the code:
  // "network_unreachable" with a status gives this text and not the one about the network.
  if (check.has_http_status) {
    return "Le service a renvoyé une réponse HTTP en erreur. Consultez le code d’erreur.";
  }
  // A missing code becomes an empty view, which matches none of the words below and ends at the
  // last text.
  const std::string_view code = check.code.value_or(std::string_view());
  if (OneOf(code, {"api_bootstrap_unavailable", "api_resolution_unavailable",
                   "endpoint_resolution_failed"})) {
    return "KivoVPN ne peut pas résoudre l’adresse du service de connexion.";
  }
  if (OneOf(code, {"runtime_detection_failed", "service_configuration_mismatch"})) {
    return "Windows n’a pas permis de vérifier l’installation de KivoVPN.";
  }
  if (code == "runtime_status_unavailable") {
    return "KivoVPN ne peut pas vérifier l’état du VPN. Réessayez la vérification.";
  }
  if (code == "runtime_owned_by_another_user") {
    return "Le VPN est utilisé par une autre session Windows. Fermez-le depuis cette session pour "
           "continuer.";
  }
  if (OneOf(code, {"broker_unavailable", "broker_busy", "service_unavailable",
                   "runtime_unavailable", "native_bridge_unavailable", "native_operation_failed",
                   "broker_write_failed", "broker_response_timeout", "broker_protocol_error"})) {
    return "Le service VPN local est indisponible. Fermez puis rouvrez KivoVPN.";
  }
  if (code == "permission_denied") return kPermissions;
  if (code == "maintenance_in_progress") {
    return "Une installation est déjà en cours. Réessayez une fois terminée.";
  }
  if (code == "api_transport_unsupported") {
    return "KivoVPN ne peut pas utiliser la configuration réseau de cet ordinateur pour joindre "
           "le service.";
  }
  if (code == "tls_handshake_failed") {
    return check.has_known_tls_reason
               ? "La connexion sécurisée au service n’a pas pu être vérifiée."
               : "La négociation de la connexion sécurisée a échoué. La cause n’est pas encore "
                 "identifiée.";
  }
  if (OneOf(code, {"storage_access_denied", "storage_corrupt", "storage_decryption_failed",
                   "storage_error", "storage_failure", "storage_io_error", "storage_unavailable",
                   "secure_storage_corrupt", "secure_storage_read_failed",
                   "secure_storage_write_failed"})) {
    return kStorageFailed;
  }
  if (OneOf(code, {"network_unreachable", "network_error", "network_unavailable",
                   "request_timeout", "network_timeout"})) {
    return "La tentative de connexion réseau a échoué. Cela ne permet pas de déterminer si le "
           "service est indisponible.";
  }
  if (OneOf(code, {"api_resolver_invalid_response", "invalid_api_response", "invalid_response"})) {
    return "La réponse reçue n’a pas pu être interprétée. Consultez le code d’erreur.";
  }
  return "La vérification n’a pas abouti. La cause n’est pas encore identifiée.";
}

std::string_view CheckGuidance(const DiagnosticCheckFacts& check) {
  const std::string_view label = check.label;
  // Has to stay ahead of the test for unknown: an unconfirmed protection must still warn that
  // traffic may not be blocked, while the next text speaks just of an unavailable measurement.
  if (OneOf(label, {"Kill switch", "Protection WebRTC"})) {
    return "Cette protection n’est pas confirmée. Ne supposez pas que le trafic est bloqué. "
           "Vérifiez les réglages et contactez l’assistance si le problème persiste.";
  }
  // Comparing with one word is enough because DiagnosticGuidance has normalised the result:
  // "timed_out" arrives here as "unknown". Past this point the result is "failed".
  if (check.result == "unknown") {
    return "Cette mesure est indisponible. Relancez le diagnostic. Si elle reste indéterminée, "
           "contactez l’assistance.";
  }
  // Labels are matched as exact French source text, so a renamed label has to change here too or
  // it falls to the general text at the end.
  if (OneOf(label, {"Configuration du tunnel", "État du tunnel", "Échange avec le serveur VPN",
                    "Routes du tunnel", "Configuration DNS", "Configuration IPv4",
                    "Configuration IPv6"})) {
    return "Déconnectez puis reconnectez manuellement le VPN, puis relancez le diagnostic. Si le "
           "problème persiste, contactez l’assistance.";
  }
  if (label == "Pilote VPN") {
    return "Le pilote VPN doit être vérifié. Contactez l’assistance avant de le modifier.";
  }
  if (label == "Moteur VPN") {
    return "Le moteur VPN n’est pas disponible. Relancez l’application. Si le problème persiste, "
           "contactez l’assistance.";
  }
  if (label == "Stockage protégé") return kStorageFailed;
  if (label == "Certificat VPN") {
    return "Le certificat VPN n’est pas confirmé. Réessayez la connexion VPN, puis contactez "
           "l’assistance si le problème persiste.";
  }
  if (label == "Autorisations") return kPermissions;
  if (label == "Nettoyage du tunnel") {
    return "La déconnexion n’est pas confirmée. Utilisez « Terminer la déconnexion » si cette "
           "action est proposée. Sinon, contactez l’assistance.";
  }
  return "Cette vérification a échoué. Relancez le diagnostic. Si le problème persiste, contactez "
         "l’assistance.";
}

}  // namespace

std::optional<std::string_view> DiagnosticGuidance(const DiagnosticCheckFacts& check) {
  if (!FailedOrUnknown(check.result)) return std::nullopt;
  // A shallow copy: its views still point to the caller's strings, and just the result is
  // replaced.
  DiagnosticCheckFacts read = check;
  read.result = Normalised(check.result);
  return read.id == "api_reachability" ? ApiGuidance(read) : CheckGuidance(read);
}

DiagnosticBadge DiagnosticBadgeOf(std::string_view result) {
  if (result == "passed") return {"check_circle", DiagnosticTone::kSuccess, "Vérifié"};
  if (result == "failed") return {"error", DiagnosticTone::kError, "Problème détecté"};
  if (result == "skipped") return {"do_not_disturb_on", DiagnosticTone::kSecondary, "Non exécuté"};
  // Also reached by an empty result or by "Passed", as the comparison is case-sensitive.
  return {"help", DiagnosticTone::kSecondary, "Indéterminé"};
}

int64_t DiagnosticAgeSeconds(int64_t age_ms) {
  if (age_ms <= 0) return 0;
  // The remainder decides the extra second, which avoids adding 999 first and overflowing near the
  // largest value. 1001 gives 1 + 1 = 2, and 2000 gives 2 + 0 = 2.
  return age_ms / 1000 + (age_ms % 1000 != 0 ? 1 : 0);
}

std::optional<int64_t> DiagnosticShownAgeSeconds(std::string_view result,
                                                 std::optional<int64_t> age_ms,
                                                 int64_t elapsed_ms) {
  if (result == "skipped" || !age_ms) return std::nullopt;
  // A negative elapsed time counts as 0. The sum is rounded once: 500 ms plus 500 ms gives 1
  // second, where rounding each part would give 2.
  return DiagnosticAgeSeconds(*age_ms + std::max<int64_t>(elapsed_ms, 0));
}

std::optional<std::string_view> DiagnosticCodeLine(const DiagnosticCheckFacts& check) {
  if (!FailedOrUnknown(check.result)) return std::nullopt;
  // An empty code is treated like a missing one. Otherwise the returned view points to the
  // caller's string and must not outlive it.
  return check.code && !check.code->empty() ? *check.code : std::string_view("unknown_error");
}

bool DiagnosticCheckStandsAlone(std::string_view result) { return FailedOrUnknown(result); }

DiagnosticPanelButtons DiagnosticPanelButtonsOf(const DiagnosticActivity& activity) {
  // The complete diagnostic runs on between its collection and its delivery.
  const bool working = activity.user_diagnostic_running || activity.cleanup_repair_running ||
                       activity.complete_diagnostic_collecting ||
                       activity.complete_diagnostic_running;
  // The repair button stays visible but disabled while work runs. Signing out disables the
  // diagnostic button alone and leaves the outcome and the repair as they are.
  return {.working = working,
          .outcome_shown = !working,
          .diagnostic_enabled = !working && !activity.signing_out,
          .repair_shown = activity.can_repair_cleanup,
          .repair_enabled = activity.can_repair_cleanup && !working};
}

}  // namespace kivovpn::app::ui
