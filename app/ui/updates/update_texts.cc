#include "app/ui/updates/update_texts.h"

#include <array>
#include <cstdio>
#include <span>
#include <vector>

namespace kivovpn::app::ui {
namespace {

struct CodeText {
  std::vector<std::string_view> codes;
  std::string_view text;
};

// First match wins.
const std::vector<CodeText>& ErrorTable() {
  static const std::vector<CodeText> table{
      {{"update_unsupported"}, "Cette mise à jour n’est pas compatible avec cet ordinateur."},
      {{"update_portable_manual"},
       "Version portable : pour mettre à jour, fermez KivoVPN et remplacez son dossier par celui "
       "de la nouvelle archive portable."},
      {{"update_environment_unavailable", "update_environment_invalid"},
       "Le type d’installation ne peut pas être vérifié. Le téléchargement et l’installation des "
       "mises à jour sont désactivés."},
      {{"maintenance_in_progress"},
       "Une installation est déjà en cours. Réessayez une fois terminée."},
      {{"update_installation_unprotected"},
       "Installez KivoVPN avec l’installateur officiel signé pour activer les mises à jour."},
      {{"update_busy"}, "Terminez l’opération VPN en cours avant de mettre à jour."},
      {{"update_vpn_cleanup_failed"},
       "L’arrêt du VPN n’a pas pu être confirmé. La mise à jour est interrompue."},
      {{"update_changed", "update_package_mode_mismatch"},
       "La publication a changé. Recherchez de nouveau une mise à jour."},
      {{"update_cancelled", "update_uac_cancelled"}, "L’installation a été annulée."},
      {{"update_unsigned_application"},
       "Cette version de KivoVPN n’est pas signée. Installez manuellement la version officielle "
       "signée pour activer les mises à jour."},
      {{"update_application_signature_invalid"},
       "La signature de la version installée de KivoVPN n’est pas valide. Installez manuellement "
       "la version officielle signée."},
      {{"update_application_open_failed"},
       "Windows n’a pas pu ouvrir la version installée de KivoVPN."},
      {{"update_application_architecture_mismatch"},
       "La version installée de KivoVPN n’est pas compatible avec l’architecture de cet "
       "ordinateur."},
      {{"update_download_http_error"}, "Le serveur de téléchargement a refusé la demande."},
      {{"update_download_network_error"},
       "Le téléchargement a été interrompu par une erreur réseau."},
      {{"update_network_failed"},
       "Le service de mises à jour est inaccessible. Vérifiez votre connexion Internet."},
      {{"tls_handshake_failed"}, "La connexion sécurisée au service n’a pas pu être vérifiée."},
      {{"api_bootstrap_unavailable", "api_resolution_unavailable"},
       "KivoVPN ne peut pas utiliser la configuration réseau de cet ordinateur pour joindre le "
       "service."},
      {{"update_download_timeout"}, "Le délai de téléchargement a été dépassé. Réessayez."},
      {{"update_network_timeout"},
       "Le délai de réponse du service de mises à jour a été dépassé. Réessayez."},
      {{"update_download_redirect_rejected"},
       "Le téléchargement a été redirigé vers une adresse non autorisée."},
      {{"update_download_url_invalid"},
       "L’adresse de téléchargement de la mise à jour est invalide."},
      {{"update_download_empty"}, "Le serveur a renvoyé un fichier vide."},
      {{"update_download_too_large", "update_archive_too_large"},
       "Le fichier de mise à jour dépasse la taille autorisée."},
      {{"update_storage_failed", "update_archive_extract_failed", "update_portable_replace_failed"},
       "Windows n’a pas pu enregistrer la mise à jour. Vérifiez l’espace disque et les "
       "autorisations."},
      {{"update_hash_mismatch"}, "Le SHA-256 du fichier reçu diffère de celui annoncé."},
      {{"update_publisher_mismatch", "update_untrusted_publisher"},
       "L’éditeur du fichier reçu ne correspond pas à KivoVPN."},
      {{"update_package_architecture_mismatch"},
       "Le fichier reçu n’est pas compatible avec l’architecture de cet ordinateur."},
      {{"update_package_version_mismatch", "update_version_mismatch"},
       "La version du fichier reçu diffère de celle annoncée."},
      {{"invalid_argument", "update_manifest_invalid"},
       "La réponse du service de mises à jour est invalide."},
      {{"update_portable_target_invalid"},
       "Le dossier portable ne peut pas être mis à jour. Déplacez KivoVPN dans un dossier "
       "accessible en écriture et réessayez."},
      {{"update_request_failed", "api_resolver_invalid_response", "api_transport_unsupported",
        "broker_busy", "broker_protocol_error", "broker_response_timeout", "broker_unavailable",
        "broker_write_failed", "native_bridge_unavailable", "native_operation_failed",
        "permission_denied", "runtime_owned_by_another_user", "runtime_detection_failed",
        "runtime_status_unavailable", "runtime_unavailable", "service_configuration_mismatch",
        "service_unavailable"},
       "La recherche de mise à jour a échoué."},
      {{"update_download_failed"}, "Le téléchargement de la mise à jour a échoué."},
      {{"update_prepare_failed"}, "Windows n’a pas pu préparer la mise à jour."},
      {{"update_not_prepared"}, "Téléchargez la mise à jour avant de l’installer."},
      {{"update_install_failed"}, "L’installation de la mise à jour a échoué."},
      {{"update_unavailable"},
       "Les mises à jour Windows ne sont pas disponibles dans cette application."},
      {{"update_signature_invalid"}, "La signature de cette mise à jour n’a pas pu être vérifiée."},
      {{"update_verification_failed", "update_version_invalid", "update_archive_invalid",
        "update_archive_unsafe", "update_portable_manifest_invalid"},
       "Le fichier reçu ne correspond pas à la mise à jour annoncée."},
  };
  return table;
}

constexpr std::string_view kDefaultErrorText =
    "La mise à jour n’a pas pu être préparée. Réessayez.";

struct StageGroup {
  std::string_view text;
  std::vector<std::string_view> stages;
};

const std::vector<StageGroup>& StageGroups() {
  static const std::vector<StageGroup> groups{
      {"Service de mises à jour", {"update_check"}},
      {"Vérification de l’application",
       {"environment", "application_open", "application_architecture", "application_signature",
        "application_version", "installation_security"}},
      {"Enregistrement du fichier",
       {"staging_create", "download_create_file", "download_write", "download_flush",
        "portable_extract", "portable_helper_copy", "discard_update"}},
      {"Vérification du fichier",
       {"portable_hash", "portable_archive", "portable_bundle", "portable_manifest",
        "target_version", "package_open", "package_architecture", "package_hash",
        "package_signature", "package_publisher", "package_version", "token_create"}},
      {"Installation",
       {"portable_target", "portable_helper_signature", "portable_launch", "portable_ready",
        "portable_wait", "portable_replace", "portable_rollback", "portable_restart",
        "install_update", "helper_open", "helper_architecture", "helper_signature",
        "helper_publisher", "install_launch", "install_wait", "install_exit", "install_exception"}},
      {"Téléchargement",
       {"prepare_update", "prepare_exception", "download_url", "download_session",
        "download_connect", "download_request", "download_options", "download_send",
        "download_receive", "download_headers", "download_http", "download_read", "download_size",
        "download_deadline", "download_empty"}},
  };
  return groups;
}

constexpr std::array<std::string_view, 10> kKnownTlsReasons = {"certificate_expired",
                                                               "certificate_not_yet_valid",
                                                               "certificate_hostname_mismatch",
                                                               "certificate_issuer_missing",
                                                               "certificate_self_signed",
                                                               "certificate_revoked",
                                                               "certificate_verify_failed",
                                                               "protocol_rejected",
                                                               "handshake_rejected",
                                                               "peer_closed"};

bool Contains(std::span<const std::string_view> values, std::string_view value) {
  for (std::string_view candidate : values) {
    if (candidate == value) return true;
  }
  return false;
}

std::string Replace(std::string text, std::string_view placeholder, std::string_view value) {
  if (const size_t at = text.find(placeholder); at != std::string::npos) {
    text.replace(at, placeholder.size(), value);
  }
  return text;
}

}  // namespace

std::string_view UpdateErrorText(std::string_view code) {
  for (const CodeText& row : ErrorTable()) {
    if (Contains(row.codes, code)) return row.text;
  }
  return kDefaultErrorText;
}

std::optional<std::string_view> UpdateStageText(std::string_view stage) {
  for (const StageGroup& group : StageGroups()) {
    if (Contains(group.stages, stage)) return group.text;
  }
  return std::nullopt;
}

std::string UpdateDiagnostics(const UpdateFailureFacts& failure, const TextLookup& tr) {
  std::string text = tr("Code d’erreur") + " : " + failure.code;
  const auto line = [&text](std::string_view next) {
    text += '\n';
    text += next;
  };
  if (const std::optional<std::string_view> stage = UpdateStageText(failure.stage)) {
    line(tr("Étape") + " : " + tr(*stage) + " (" + failure.stage + ")");
  }
  if (failure.http_status) line("HTTP : " + std::to_string(*failure.http_status));
  if (Contains(kKnownTlsReasons, failure.tls_reason)) line("TLS : " + failure.tls_reason);
  if (failure.windows_error) {
    line(Replace(tr("Code Windows : {code}"), "{code}", std::to_string(*failure.windows_error)));
  }
  if (failure.trust_status) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08X", static_cast<uint32_t>(*failure.trust_status));
    line(Replace(tr("Code de confiance : {code}"), "{code}", hex));
  }
  return text;
}

}  // namespace kivovpn::app::ui
