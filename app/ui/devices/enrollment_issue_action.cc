/*
 * Picks the offer in a single switch on the kind; can_retry_connection affects only the kinds that
 * end in a retry.
 */
#include "app/ui/devices/enrollment_issue_action.h"

namespace kivovpn::app::ui {

EnrollmentIssueOffer EnrollmentIssueOfferFor(DeviceEnrollmentIssueKind kind,
                                             bool can_retry_connection) {
  using Kind = DeviceEnrollmentIssueKind;
  using Action = EnrollmentIssueAction;
  // Built before the switch because several kinds and the fallback share it. For kRateLimited,
  // true gives "Réessayer" and false gives kNone with an empty label. The labels are views of
  // string literals, so they stay valid after the return.
  const EnrollmentIssueOffer retry =
      can_retry_connection ? EnrollmentIssueOffer{Action::kRetryConnection, "Réessayer"}
                           : EnrollmentIssueOffer{};
  switch (kind) {
    case Kind::kSessionExpired:
      return {Action::kSignIn, "Se connecter"};
    case Kind::kEmailVerificationRequired:
      return {Action::kVerifyEmail, "Confirmer mon e-mail"};
    case Kind::kSubscriptionRequired:
      return {Action::kOpenAccount, "Mon compte"};
    case Kind::kDeviceLimit:
      return {Action::kManageDevices, "Gérer mes appareils"};
    case Kind::kDeviceExists:
      return {Action::kManageOnWeb, "Gérer sur le Web"};
    case Kind::kDeviceIdentityRevoked:
      return {Action::kResetIdentity, "Créer une nouvelle identité"};
    case Kind::kOpenVpnProfileRevoked:
      return {Action::kRenewOpenVpnProfile, "Renouveler le profil"};
    case Kind::kOpenVpnSignerUnavailable:
      return {Action::kOpenSettings, "Voir les réglages"};
    case Kind::kNodeUnavailable:
      return {Action::kShowNodeOptions, "Voir les options"};
    // A full server or missing capacity leads to another location, even when a retry would be
    // possible.
    case Kind::kServerFull:
    case Kind::kCapacityUnavailable:
      return {Action::kChooseLocation, "Choisir un emplacement"};
    case Kind::kOpenVpnProfileExists:
    case Kind::kOpenVpnOperationPending:
    case Kind::kRateLimited:
    case Kind::kUnknown:
      return retry;
  }
  // Reached by a value no case lists, which is then treated like kUnknown.
  return retry;
}

}  // namespace kivovpn::app::ui
