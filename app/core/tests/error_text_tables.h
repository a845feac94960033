// The controller's error texts as its tables give them, written out once here: the mapping tests
// check the functions against them and the catalogue test checks that each is a French key.
#pragma once

#include <optional>
#include <string_view>

#include "app/model/models.h"

namespace kivovpn::app::testing {

// One expected card. It is a plain aggregate of views so that the tables can be constexpr; the
// views must point at text that lives as long as the program, which string literals do. Rows are
// filled by position: a title and a message that change places still compile, and only the
// comparison with the real card shows it. The wait in seconds has no field here, because it varies
// from call to call; ExpectCard takes it as a separate argument.
struct IssueCardRow {
  // The key by which the enrollment tests look a row up. Each kind stands once in kIssueCardRows,
  // and the lookup returns the first match, so a second row for a kind would never be found that
  // way, though the tests that walk the whole table would still check it.
  DeviceEnrollmentIssueKind kind;
  // Not unique: the four OpenVPN kinds share one title, and the general unknown card shares its
  // title with the failed identity reset. Tell cards apart by kind and message.
  std::string_view title;
  // Compared byte for byte, so the typographic apostrophes, the guillemets and the accents must be
  // the same characters as in the function's text. Long messages are split into adjacent literals,
  // which the compiler joins without adding anything: the space before each break belongs to the
  // text, as in "Mon " followed by "compte". Dropping it would run two words together and fail
  // both the card comparison and the catalogue lookup.
  std::string_view message;
};

// Every kind's card; `kRateLimited` without a known wait.
inline constexpr IssueCardRow kIssueCardRows[] = {
    {DeviceEnrollmentIssueKind::kSessionExpired, "Session expirée",
     "Votre session a expiré. Connectez-vous de nouveau."},
    {DeviceEnrollmentIssueKind::kSubscriptionRequired, "Abonnement requis",
     "Le service demande un abonnement pour autoriser cette connexion VPN. Consultez « Mon "
     "compte » pour vérifier l’état de votre abonnement."},
    {DeviceEnrollmentIssueKind::kEmailVerificationRequired, "Adresse e-mail à confirmer",
     "Confirmez votre adresse e-mail avant d’ajouter cet appareil VPN."},
    {DeviceEnrollmentIssueKind::kDeviceLimit, "Retirez un appareil existant",
     "Retirez un appareil existant avant de vous reconnecter."},
    {DeviceEnrollmentIssueKind::kDeviceExists, "Identité VPN déjà utilisée",
     "L’identité VPN de ce PC est déjà liée à un autre compte."},
    {DeviceEnrollmentIssueKind::kDeviceIdentityRevoked, "Identité VPN à renouveler",
     "Cette identité VPN a été retirée. Créez-en une nouvelle pour continuer."},
    {DeviceEnrollmentIssueKind::kNodeUnavailable, "Emplacement indisponible",
     "Cet emplacement est momentanément indisponible. Choisissez Frankfurt 1 ou Frankfurt 2, ou "
     "réessayez plus tard."},
    {DeviceEnrollmentIssueKind::kRateLimited, "Trop de tentatives",
     "Réessayez dans quelques instants."},
    {DeviceEnrollmentIssueKind::kUnknown, "Connexion impossible",
     "Une connexion VPN n’a pas pu être établie. Réessayez plus tard."},
    {DeviceEnrollmentIssueKind::kServerFull, "Serveur complet",
     "Ce serveur n’a plus de place. Choisissez un autre emplacement."},
    {DeviceEnrollmentIssueKind::kCapacityUnavailable, "Disponibilité non confirmée",
     "La disponibilité de ce serveur ne peut pas être confirmée pour le moment. Choisissez un "
     "autre emplacement ou réessayez plus tard."},
    {DeviceEnrollmentIssueKind::kOpenVpnProfileExists, "OpenVPN indisponible",
     "Un profil OpenVPN existe déjà pour cet appareil."},
    {DeviceEnrollmentIssueKind::kOpenVpnProfileRevoked, "OpenVPN indisponible",
     "Le profil OpenVPN a été révoqué. Renouvelez-le pour continuer."},
    {DeviceEnrollmentIssueKind::kOpenVpnOperationPending, "OpenVPN indisponible",
     "La création du profil OpenVPN est en cours. Réessayez dans quelques instants."},
    {DeviceEnrollmentIssueKind::kOpenVpnSignerUnavailable, "OpenVPN indisponible",
     "Le service OpenVPN est momentanément indisponible. Réessayez plus tard."},
};

// Expected when a device identity is still refused as revoked after it was reset. It has the kind
// and title of the general unknown card and differs only in its message, so it has to stay out of
// kIssueCardRows: the test that walks that table asks EnrollmentIssueCard for each row's kind,
// would get the general message for kUnknown, and would fail on this row.
inline constexpr IssueCardRow kIdentityResetFailedCard = {
    DeviceEnrollmentIssueKind::kUnknown, "Connexion impossible",
    "La nouvelle identité VPN n’a pas pu être inscrite. Réessayez plus tard."};

// Pairs a code with the text one particular function gives for it, so a code means something only
// together with its table. For example, broker_write_failed speaks of a WireGuard command in
// kWireGuardRows and of an OpenVPN command in kOpenVpnRows. The order of the rows carries no
// meaning, and several codes may share a text. A row for a fallback text stands for all the codes
// the function does not know, so a few sample codes are enough there.
struct CodeTextRow {
  // Optional because the runtime check can fail without any code; only kRuntimeVerificationRows
  // has such a row. The catalogue test dereferences the code of the other three tables without
  // asking whether it is there, so each of their rows must name one.
  std::optional<std::string_view> code;
  // The French wording is at once the text on screen and the key under which the other languages
  // find their translation. A change of wording therefore has to be made in the function, in this
  // row and in the catalogue together, or a test fails.
  std::string_view text;
};

// The texts of WireGuardPlatformErrorMessage. Two codes, tunnel_failure and
// wireguard_start_failed, share one text on purpose of the mapping: both report a tunnel service
// that did not become active. The code openvpn_stop_timeout is listed as a sample of the fallback:
// it has a text of its own in kOpenVpnRows, but here it must end in the unidentified error that
// points to the local diagnostic log.
inline constexpr CodeTextRow kWireGuardRows[] = {
    {"installation_required", "Installez KivoVPN dans un dossier protégé pour activer le VPN."},
    {"runtime_owned_by_another_user",
     "Le VPN est utilisé par une autre session Windows. Fermez-le depuis cette session pour "
     "continuer."},
    {"key_unavailable",
     "L’identité WireGuard locale est indisponible. Ouvrez Appareils pour renouveler uniquement "
     "cet appareil."},
    {"storage_failure", "Windows n’a pas pu ouvrir le stockage protégé de WireGuard."},
    {"storage_error", "Le stockage protégé de KivoVPN ne peut pas être utilisé. Réessayez."},
    {"permission_denied", "Windows n’a pas autorisé l’opération WireGuard demandée."},
    {"broker_unavailable", "Le service VPN local est indisponible. Fermez puis rouvrez KivoVPN."},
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
    // Any other code.
    {"openvpn_stop_timeout",
     "Une erreur WireGuard non identifiée est survenue. Consultez le journal de diagnostic local."},
    {"",
     "Une erreur WireGuard non identifiée est survenue. Consultez le journal de diagnostic local."},
};

// The texts of OpenVpnPlatformErrorMessage. Codes common to both protocols either keep the same
// text, such as installation_required and broker_unavailable, or name OpenVPN instead of
// WireGuard, such as permission_denied. The reverse of the WireGuard fallback holds too:
// tunnel_failure and storage_failure have their own texts there and are unidentified here. Note
// that openvpn_signer_unavailable as a platform code speaks of a component, while the enrollment
// card for the same code speaks of a service; the two texts are separate and must not be merged.
inline constexpr CodeTextRow kOpenVpnRows[] = {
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
    {"installation_required", "Installez KivoVPN dans un dossier protégé pour activer le VPN."},
    {"runtime_owned_by_another_user",
     "Le VPN est utilisé par une autre session Windows. Fermez-le depuis cette session pour "
     "continuer."},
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
    {"storage_error", "Le stockage protégé de KivoVPN ne peut pas être utilisé. Réessayez."},
    {"network_protection_failed",
     "Windows n’a pas pu préparer ou finaliser la protection réseau OpenVPN."},
    {"permission_denied", "Windows n’a pas autorisé l’opération OpenVPN demandée."},
    {"broker_unavailable", "Le service VPN local est indisponible. Fermez puis rouvrez KivoVPN."},
    {"broker_write_failed", "La commande OpenVPN n’a pas pu être transmise au service VPN local."},
    {"broker_response_timeout",
     "Le service OpenVPN local n’a pas confirmé l’opération dans le délai prévu."},
    {"broker_protocol_error", "La réponse du service OpenVPN local était invalide."},
    // Any other code, among them the WireGuard table's own.
    {"tunnel_failure",
     "Une erreur OpenVPN non identifiée est survenue. Consultez le journal de diagnostic local."},
    {"storage_failure",
     "Une erreur OpenVPN non identifiée est survenue. Consultez le journal de diagnostic local."},
};

// A local failure's cause -> its text.
inline constexpr CodeTextRow kLocalFailureRows[] = {
    {"storage_io_error", "Le stockage protégé de KivoVPN ne peut pas être utilisé. Réessayez."},
    {"storage_corrupt", "Le stockage protégé de KivoVPN ne peut pas être utilisé. Réessayez."},
    {"secure_storage_read_failed",
     "Le stockage protégé de KivoVPN ne peut pas être utilisé. Réessayez."},
    {"secure_storage_write_failed",
     "Le stockage protégé de KivoVPN ne peut pas être utilisé. Réessayez."},
    {"api_bootstrap_unavailable",
     "KivoVPN ne peut pas résoudre l’adresse du service de connexion."},
    {"api_resolution_unavailable",
     "KivoVPN ne peut pas résoudre l’adresse du service de connexion."},
    {"api_resolver_invalid_response",
     "KivoVPN ne peut pas résoudre l’adresse du service de connexion."},
    {"endpoint_resolution_failed",
     "KivoVPN ne peut pas résoudre l’adresse du service de connexion."},
    {"broker_unavailable", "Le service VPN local est indisponible. Fermez puis rouvrez KivoVPN."},
    {"service_unavailable", "Le service VPN local est indisponible. Fermez puis rouvrez KivoVPN."},
    {"broker_write_failed",
     "La commande WireGuard n’a pas pu être transmise au service VPN local."},
    {"broker_response_timeout",
     "Le service WireGuard local n’a pas confirmé l’opération dans le délai prévu."},
    {"broker_protocol_error", "La réponse du service WireGuard local était invalide."},
    {"runtime_owned_by_another_user",
     "Le VPN est utilisé par une autre session Windows. Fermez-le depuis cette session pour "
     "continuer."},
    {"runtime_detection_failed", "Windows n’a pas permis de vérifier l’installation de KivoVPN."},
    {"permission_denied", "Windows n’a pas autorisé l’opération WireGuard demandée."},
    {"native_bridge_unavailable",
     "Le composant Windows de KivoVPN n’est pas disponible. Réessayez."},
    {"native_operation_failed", "Le composant Windows de KivoVPN n’est pas disponible. Réessayez."},
    {"broker_busy", "Le composant Windows de KivoVPN n’est pas disponible. Réessayez."},
    {"runtime_status_unavailable",
     "Le composant Windows de KivoVPN n’est pas disponible. Réessayez."},
    {"runtime_unavailable", "Le composant Windows de KivoVPN n’est pas disponible. Réessayez."},
    {"service_configuration_mismatch",
     "Le composant Windows de KivoVPN n’est pas disponible. Réessayez."},
    {"maintenance_in_progress", "Le composant Windows de KivoVPN n’est pas disponible. Réessayez."},
    {"network_timeout",
     "La tentative de connexion réseau a échoué. Cela ne permet pas de déterminer si le service "
     "est indisponible."},
    {"request_timeout",
     "La tentative de connexion réseau a échoué. Cela ne permet pas de déterminer si le service "
     "est indisponible."},
    // Anything else: a known code without a row of its own, and a code nobody knows (which
    // would otherwise pass for a storage code).
    {"tls_handshake_failed",
     "La vérification n’a pas abouti. La cause n’est pas encore identifiée."},
    {"storage_made_up", "La vérification n’a pas abouti. La cause n’est pas encore identifiée."},
    {"made_up_code", "La vérification n’a pas abouti. La cause n’est pas encore identifiée."},
};

// The texts for a failed check of the VPN's state. The first five codes read exactly as in
// kLocalFailureRows, so a change to one of those texts touches both tables. The next two,
// runtime_owned_by_another_user and native_operation_failed, have specific texts there but get the
// general request to repeat the check here, the same text as when there is no code. They guard
// against handing each code on to the local failure mapping.
inline constexpr CodeTextRow kRuntimeVerificationRows[] = {
    {"runtime_detection_failed", "Windows n’a pas permis de vérifier l’installation de KivoVPN."},
    {"broker_unavailable", "Le service VPN local est indisponible. Fermez puis rouvrez KivoVPN."},
    {"broker_write_failed",
     "La commande WireGuard n’a pas pu être transmise au service VPN local."},
    {"broker_response_timeout",
     "Le service WireGuard local n’a pas confirmé l’opération dans le délai prévu."},
    {"broker_protocol_error", "La réponse du service WireGuard local était invalide."},
    {"runtime_owned_by_another_user",
     "KivoVPN ne peut pas vérifier l’état du VPN. Réessayez la vérification."},
    {"native_operation_failed",
     "KivoVPN ne peut pas vérifier l’état du VPN. Réessayez la vérification."},
    {std::nullopt, "KivoVPN ne peut pas vérifier l’état du VPN. Réessayez la vérification."},
};

}  // namespace kivovpn::app::testing
