/*
 * Turns the error codes of the local VPN client into the French sentences shown to the user. Each
 * protocol has a table of code and text, searched by one shared lookup that returns a fallback
 * sentence for a code it does not find. The check of the runtime's state has its own short list of
 * codes and borrows the WireGuard wording for some of them. Nothing here keeps state, so the
 * functions can be called in any order.
 */
#include "app/core/platform_error_texts.h"

#include "app/core/controller_texts.h"

namespace kivovpn::app {
namespace {

// Holds views, not strings, so the tables can be constexpr. The text of a row must last as long as
// the program, as literals and constants do.
struct CodeText {
  std::string_view code;
  std::string_view text;
};

// The rows are searched from the top and the first match wins, so a second row with the same code
// would never be shown. Two codes may share a text, as "tunnel_failure" and
// "wireguard_start_failed" do.
constexpr CodeText kWireGuardTexts[] = {
    {"installation_required", kInstallationRequiredText},
    {"runtime_owned_by_another_user", kRuntimeOwnedByAnotherUserText},
    {"key_unavailable",
     "L’identité WireGuard locale est indisponible. Ouvrez Appareils pour renouveler uniquement "
     "cet appareil."},
    {"storage_failure", "Windows n’a pas pu ouvrir le stockage protégé de WireGuard."},
    {"storage_error", kProtectedStorageUnusableText},
    {"permission_denied", kWireGuardPermissionDeniedText},
    {"broker_unavailable", kLocalVpnServiceUnavailableText},
    {"broker_write_failed",
     "La commande WireGuard n’a pas pu être transmise au service VPN local."},
    {"broker_response_timeout",
     "Le service WireGuard local n’a pas confirmé l’opération dans le délai prévu."},
    {"broker_protocol_error", "La réponse du service WireGuard local était invalide."},
    {"invalid_configuration", "La configuration WireGuard reçue de l’API est invalide."},
    {"endpoint_resolution_failed",
     "Le nom du serveur WireGuard n’a pas pu être résolu. Réessayez lorsque le réseau est "
     "disponible."},
    {"network_protection_failed",
     "Windows n’a pas pu préparer ou finaliser la protection réseau WireGuard."},
    {"tunnel_failure", "Le service de tunnel WireGuard n’a pas atteint l’état actif."},
    {"wireguard_start_failed", "Le service de tunnel WireGuard n’a pas atteint l’état actif."},
};
// Shown for a code without a row, so a new code of the client still gives a full sentence, though
// one that only points to the log.
constexpr std::string_view kUnidentifiedWireGuardText =
    "Une erreur WireGuard non identifiée est survenue. Consultez le journal de diagnostic local.";

// Some codes, such as "permission_denied" and "network_protection_failed", are in both tables with
// different texts. The code alone therefore does not settle the message: the caller has to pick
// the function of the right protocol.
constexpr CodeText kOpenVpnTexts[] = {
    {"openvpn_dns_configuration_failed", "Windows n’a pas pu configurer le DNS du tunnel OpenVPN."},
    {"openvpn_network_configuration_failed",
     "Windows n’a pas pu finaliser la configuration réseau du tunnel OpenVPN."},
    {"openvpn_cleanup_failed",
     "Le nettoyage du tunnel OpenVPN n’a pas pu être confirmé. Réessayez la déconnexion."},
    {"openvpn_stop_timeout",
     "L’arrêt du tunnel OpenVPN n’a pas pu être confirmé. La protection reste active. Réessayez "
     "la déconnexion."},
    {"openvpn_driver_restart_required",
     "La mise à niveau du pilote OpenVPN nécessite un redémarrage de Windows. Redémarrez lorsque "
     "vous serez prêt."},
    {"installation_required", kInstallationRequiredText},
    {"runtime_owned_by_another_user", kRuntimeOwnedByAnotherUserText},
    {"openvpn_profile_rejected", "Le profil OpenVPN reçu est invalide sur cet ordinateur."},
    {"openvpn_certificate_validation_failed",
     "Le certificat du serveur OpenVPN n’a pas pu être vérifié."},
    {"openvpn_tls_handshake_failed", "La négociation sécurisée avec le serveur OpenVPN a échoué."},
    {"openvpn_no_server_response",
     "Le transport OpenVPN a démarré, mais le serveur n’a pas répondu."},
    {"openvpn_dco_peer_failed",
     "L’adaptateur DCO est ouvert, mais le serveur n’a pas pu être configuré dans le pilote."},
    {"openvpn_core_stalled", "OpenVPN Core s’est arrêté avant l’ouverture de la connexion réseau."},
    {"openvpn_connection_timeout", "Le serveur OpenVPN n’a pas répondu à temps."},
    {"openvpn_adapter_failed", "L’adaptateur OpenVPN DCO n’a pas pu être utilisé."},
    {"openvpn_dco_profile_incompatible", "Le profil reçu n’est pas compatible avec OpenVPN DCO."},
    {"openvpn_client_config_failed", "OpenVPN Core a refusé la configuration du client."},
    {"openvpn_profile_crypto_failed", "Le matériel de protection du profil OpenVPN est invalide."},
    {"openvpn_local_identity_mismatch",
     "Le certificat OpenVPN ne correspond pas à l’identité locale de cet appareil."},
    {"openvpn_transport_failed",
     "OpenVPN n’a pas pu préparer le transport UDP sur cet ordinateur."},
    {"openvpn_local_identity_failed", "L’identité OpenVPN locale n’a pas pu être lue."},
    {"openvpn_signer_unavailable", "Le composant OpenVPN sécurisé n’est pas disponible."},
    {"storage_error", kProtectedStorageUnusableText},
    {"network_protection_failed",
     "Windows n’a pas pu préparer ou finaliser la protection réseau OpenVPN."},
    {"permission_denied", "Windows n’a pas autorisé l’opération OpenVPN demandée."},
    {"broker_unavailable", kLocalVpnServiceUnavailableText},
    {"broker_write_failed", "La commande OpenVPN n’a pas pu être transmise au service VPN local."},
    {"broker_response_timeout",
     "Le service OpenVPN local n’a pas confirmé l’opération dans le délai prévu."},
    {"broker_protocol_error", "La réponse du service OpenVPN local était invalide."},
};
constexpr std::string_view kUnidentifiedOpenVpnText =
    "Une erreur OpenVPN non identifiée est survenue. Consultez le journal de diagnostic local.";

constexpr std::string_view kRuntimeUnverifiableText =
    "KivoVPN ne peut pas vérifier l’état du VPN. Réessayez la vérification.";

// Taking the array by reference lets the compiler deduce N, so a row can be added without keeping
// a count. The comparison is exact and case-sensitive, and the result is a string of its own that
// does not depend on the view passed in.
template <size_t N>
std::string TextOf(const CodeText (&table)[N], std::string_view code, std::string_view fallback) {
  for (const CodeText& row : table) {
    if (row.code == code) return std::string(row.text);
  }
  return std::string(fallback);
}

}  // namespace

std::string WireGuardPlatformErrorMessage(std::string_view code) {
  return TextOf(kWireGuardTexts, code, kUnidentifiedWireGuardText);
}

// EnrollAndConnectOpenVpn uses this for a ChannelError, while a failed renewal gets its text from
// RenewalFailureText.
std::string OpenVpnPlatformErrorMessage(std::string_view code) {
  return TextOf(kOpenVpnTexts, code, kUnidentifiedOpenVpnText);
}

// An empty optional means that no code is known. Codes not listed here get the general sentence
// even if a protocol's table has a text for them: "storage_error", for instance, does not give the
// storage text here.
std::string RuntimeVerificationFailureMessage(std::optional<std::string_view> code) {
  if (!code) return std::string(kRuntimeUnverifiableText);
  // The codes with a shared constant are answered directly; the three transport codes below go
  // through the WireGuard table, so their wording is kept in one place.
  if (*code == "runtime_detection_failed") return kRuntimeDetectionFailedText;
  if (*code == "broker_unavailable") return kLocalVpnServiceUnavailableText;
  // The broker's transport failures say what went wrong with the channel the check used.
  if (*code == "broker_write_failed" || *code == "broker_response_timeout" ||
      *code == "broker_protocol_error") {
    // These three codes have rows in the WireGuard table, so its fallback cannot come back from
    // here as long as those rows stay.
    return WireGuardPlatformErrorMessage(*code);
  }
  return std::string(kRuntimeUnverifiableText);
}

}  // namespace kivovpn::app
