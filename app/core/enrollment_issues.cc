/*
 * Maps the account service's refusals to the cards shown to the user and to the step the caller
 * takes first. DecideEnrollmentError weighs the status and the error code, picks a step and builds
 * its card from the text table through EnrollmentIssueCard. OpenVPN codes have their own table and
 * entry point, which HandleOpenVpnError tries before it falls back to the general decision. The
 * functions keep no state; carrying out the chosen step is left to the caller.
 */
#include "app/core/enrollment_issues.h"

#include <string>
#include <string_view>
#include <utility>

namespace kivovpn::app {
namespace {

using Kind = DeviceEnrollmentIssueKind;

// The views point at string literals, which live as long as the program; Card copies them into the
// strings an issue owns.
struct IssueText {
  Kind kind;
  std::string_view title;
  std::string_view message;
};

constexpr std::string_view kOpenVpnUnavailableTitle = "OpenVPN indisponible";
constexpr std::string_view kConnectionImpossibleTitle = "Connexion impossible";
constexpr std::string_view kRateLimitedTitle = "Trop de tentatives";

// Looked up by kind, so the order of rows does not matter. The kUnknown row must stay:
// EnrollmentIssueCard falls back to it and would call itself without end if it were removed.
constexpr IssueText kIssueTexts[] = {
    {Kind::kSessionExpired, "Session expirée",
     "Votre session a expiré. Connectez-vous de nouveau."},
    {Kind::kSubscriptionRequired, "Abonnement requis",
     "Le service demande un abonnement pour autoriser cette connexion VPN. Consultez « Mon "
     "compte » pour vérifier l’état de votre abonnement."},
    {Kind::kEmailVerificationRequired, "Adresse e-mail à confirmer",
     "Confirmez votre adresse e-mail avant d’ajouter cet appareil VPN."},
    {Kind::kDeviceLimit, "Retirez un appareil existant",
     "Retirez un appareil existant avant de vous reconnecter."},
    {Kind::kDeviceExists, "Identité VPN déjà utilisée",
     "L’identité VPN de ce PC est déjà liée à un autre compte."},
    {Kind::kDeviceIdentityRevoked, "Identité VPN à renouveler",
     "Cette identité VPN a été retirée. Créez-en une nouvelle pour continuer."},
    {Kind::kNodeUnavailable, "Emplacement indisponible",
     "Cet emplacement est momentanément indisponible. Choisissez Frankfurt 1 ou Frankfurt 2, ou "
     "réessayez plus tard."},
    {Kind::kRateLimited, kRateLimitedTitle, "Réessayez dans quelques instants."},
    {Kind::kUnknown, kConnectionImpossibleTitle,
     "Une connexion VPN n’a pas pu être établie. Réessayez plus tard."},
    {Kind::kServerFull, "Serveur complet",
     "Ce serveur n’a plus de place. Choisissez un autre emplacement."},
    {Kind::kCapacityUnavailable, "Disponibilité non confirmée",
     "La disponibilité de ce serveur ne peut pas être confirmée pour le moment. Choisissez un "
     "autre emplacement ou réessayez plus tard."},
    {Kind::kOpenVpnProfileExists, kOpenVpnUnavailableTitle,
     "Un profil OpenVPN existe déjà pour cet appareil."},
    {Kind::kOpenVpnProfileRevoked, kOpenVpnUnavailableTitle,
     "Le profil OpenVPN a été révoqué. Renouvelez-le pour continuer."},
    {Kind::kOpenVpnOperationPending, kOpenVpnUnavailableTitle,
     "La création du profil OpenVPN est en cours. Réessayez dans quelques instants."},
    {Kind::kOpenVpnSignerUnavailable, kOpenVpnUnavailableTitle,
     "Le service OpenVPN est momentanément indisponible. Réessayez plus tard."},
};

// Shown under the kUnknown kind in place of that kind's table message, so it has no row of its
// own.
constexpr std::string_view kIdentityResetFailedMessage =
    "La nouvelle identité VPN n’a pas pu être inscrite. Réessayez plus tard.";

struct CodeKind {
  std::string_view code;
  Kind kind;
};

// These codes are matched exactly and only by OpenVpnIssueForError. In DecideEnrollmentError they
// match nothing and end in the general card.
constexpr CodeKind kOpenVpnKinds[] = {
    {"openvpn_profile_exists", Kind::kOpenVpnProfileExists},
    {"openvpn_profile_revoked", Kind::kOpenVpnProfileRevoked},
    {"openvpn_operation_pending", Kind::kOpenVpnOperationPending},
    {"openvpn_signer_unavailable", Kind::kOpenVpnSignerUnavailable},
};

// The codes whose card follows from the code alone.
constexpr CodeKind kCodeKinds[] = {
    {"email_verification_required", Kind::kEmailVerificationRequired},
    {"device_exists", Kind::kDeviceExists},
    {"node_unavailable", Kind::kNodeUnavailable},
};

// Leaves the retry time empty; RateLimitedIssue fills it in when the service gave one.
DeviceEnrollmentIssue Card(Kind kind, std::string_view title, std::string_view message) {
  return DeviceEnrollmentIssue{.kind = kind,
                               .title = std::string(title),
                               .message = std::string(message),
                               .retry_after_seconds = std::nullopt};
}

EnrollmentErrorDecision SetIssue(DeviceEnrollmentIssue issue) {
  return {.step = EnrollmentErrorStep::kSetIssue, .issue = std::move(issue)};
}

}  // namespace

// The fallback recurses once at most, because the table has a row for kUnknown.
DeviceEnrollmentIssue EnrollmentIssueCard(DeviceEnrollmentIssueKind kind) {
  for (const IssueText& row : kIssueTexts) {
    if (row.kind == kind) return Card(kind, row.title, row.message);
  }
  // Every kind has a row; a kind added without one shows the general card.
  return EnrollmentIssueCard(Kind::kUnknown);
}

// With 30 the message becomes "Réessayez dans 30 secondes." and the number is kept in the issue as
// well. Without a value the table's text stays; a zero counts as a value and is written out.
DeviceEnrollmentIssue RateLimitedIssue(std::optional<int64_t> retry_after_seconds) {
  DeviceEnrollmentIssue issue = EnrollmentIssueCard(Kind::kRateLimited);
  if (retry_after_seconds) {
    // The text lookup recognises this composed form by its number.
    issue.message = "Réessayez dans " + std::to_string(*retry_after_seconds) + " secondes.";
    issue.retry_after_seconds = retry_after_seconds;
  }
  return issue;
}

// Keeps the kind kUnknown, so code that branches on the kind treats it as a general failure; only
// the message tells the two apart.
DeviceEnrollmentIssue IdentityResetFailedIssue() {
  return Card(Kind::kUnknown, kConnectionImpossibleTitle, kIdentityResetFailedMessage);
}

// Puts the OpenVPN title over the one from the table while the message stays. For
// kNodeUnavailable, the card has the OpenVPN title above the location text.
DeviceEnrollmentIssue OpenVpnIssue(DeviceEnrollmentIssueKind kind) {
  DeviceEnrollmentIssue issue = EnrollmentIssueCard(kind);
  issue.title = std::string(kOpenVpnUnavailableTitle);
  return issue;
}

// For a message the caller composes; the table is not consulted, so the kind needs no matching
// text there.
DeviceEnrollmentIssue OpenVpnIssue(DeviceEnrollmentIssueKind kind, std::string message) {
  return DeviceEnrollmentIssue{.kind = kind,
                               .title = std::string(kOpenVpnUnavailableTitle),
                               .message = std::move(message),
                               .retry_after_seconds = std::nullopt};
}

// An empty result means the code is not specific to OpenVPN, and HandleOpenVpnError then goes on
// to HandleDeviceEnrollmentError.
std::optional<DeviceEnrollmentIssue> OpenVpnIssueForError(const ApiException& error) {
  for (const CodeKind& row : kOpenVpnKinds) {
    if (error.error_code() == row.code) return OpenVpnIssue(row.kind);
  }
  return std::nullopt;
}

// The first match wins, and the unauthorized test comes first, so an expired session is reported
// whatever code came with it. HandleDeviceEnrollmentError has dealt with local failures and
// capacity refusals before it calls this. As an example, node_unavailable passes the single tests,
// matches in kCodeKinds and returns kSetIssue with the location card.
EnrollmentErrorDecision DecideEnrollmentError(const ApiException& error,
                                              IdentityWasReset identity_was_reset) {
  if (error.IsUnauthorized()) {
    return {.step = EnrollmentErrorStep::kExpireSession,
            .issue = EnrollmentIssueCard(Kind::kSessionExpired)};
  }
  const std::string& code = error.error_code();
  // Only the service's own refusal asks for a subscription: a 403 built on this computer has no
  // reply behind it.
  if (code == "subscription_required" && error.status_code() == 403 &&
      error.diagnostic_http_status() == 403) {
    // A subscription_required code that misses either 403 test gets past this branch, matches
    // nothing below and ends in the general card.
    return {.step = EnrollmentErrorStep::kSubscriptionRequired,
            .issue = EnrollmentIssueCard(Kind::kSubscriptionRequired)};
  }
  if (code == "device_limit") {
    // The caller reloads the device list before it sets this card, so the user chooses a device to
    // remove from a fresh list.
    return {.step = EnrollmentErrorStep::kReloadDevices,
            .issue = EnrollmentIssueCard(Kind::kDeviceLimit)};
  }
  if (code == "device_identity_revoked") {
    // After a reset, the card offering a new identity would ask for what was just done, so the
    // failure of the new one is reported instead.
    return SetIssue(identity_was_reset == IdentityWasReset::kYes
                        ? IdentityResetFailedIssue()
                        : EnrollmentIssueCard(Kind::kDeviceIdentityRevoked));
  }
  if (code == "rate_limited") return SetIssue(RateLimitedIssue(error.retry_after_seconds()));
  for (const CodeKind& row : kCodeKinds) {
    if (code == row.code) return SetIssue(EnrollmentIssueCard(row.kind));
  }
  // Codes without a rule, an empty one included, get the general card and no further step.
  return SetIssue(EnrollmentIssueCard(Kind::kUnknown));
}

}  // namespace kivovpn::app
