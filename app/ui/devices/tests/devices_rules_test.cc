// The devices page's rules without a window: the quota card's numbers, the action an enrollment
// issue offers, and the snack bar that reports a removal.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "app/ui/devices/device_quota.h"
#include "app/ui/devices/enrollment_issue_action.h"
#include "app/ui/devices/revocation_snack_bar.h"

namespace kivovpn::app::ui {
namespace {

// The expected values are written out by hand for each row, so the test checks the results of
// ComputeDeviceQuota and not a second copy of its formula.
TEST(DeviceQuota, PlacesLimitAndBarForEachCount) {
  struct Case {
    // A row holds the two inputs, then the three values derived from them. A count of 1 against a
    // limit of 2 leaves 2 - 1 = 1 place and fills the bar to 1 / 2 = 0.5.
    int64_t count;
    int64_t limit;
    int64_t free_places;
    bool limit_reached;
    double bar_value;
  };
  // The rows cover a count below, at and above the limit, then limits of 0 and -1. Without a
  // positive limit the bar is expected at 0.0 although the limit counts as reached, so
  // limit_reached cannot be read off a full bar.
  constexpr Case kCases[] = {
      {0, 2, 2, false, 0.0},       {1, 2, 1, false, 0.5}, {2, 2, 0, true, 1.0},
      {3, 2, 0, true, 1.0},  // over the limit: no negative place, the bar stays full
      {0, 0, 0, true, 0.0},  // a limit of 0: the limit is reached and the bar is empty
      {2, 0, 0, true, 0.0},        {1, -1, 0, true, 0.0},  // never a division by a limit below 1
      {1, 3, 2, false, 1.0 / 3.0},
  };
  for (const Case& c : kCases) {
    const DeviceQuota quota = ComputeDeviceQuota(c.count, c.limit);
    // The inputs must come back unchanged, even a count of 3 over a limit of 2 or a limit of -1:
    // bounds apply to the derived values alone.
    EXPECT_EQ(quota.count, c.count);
    EXPECT_EQ(quota.limit, c.limit);
    EXPECT_EQ(quota.free_places, c.free_places) << c.count << "/" << c.limit;
    EXPECT_EQ(quota.limit_reached, c.limit_reached) << c.count << "/" << c.limit;
    // 1.0 / 3.0 has no exact binary form, so the bar is compared within the small tolerance of
    // EXPECT_DOUBLE_EQ.
    EXPECT_DOUBLE_EQ(quota.bar_value, c.bar_value) << c.count << "/" << c.limit;
  }
}

TEST(EnrollmentIssueOffer, EveryKindHasItsActionAndARetryOnlyWhenPossible) {
  using Kind = DeviceEnrollmentIssueKind;
  using Action = EnrollmentIssueAction;
  struct Case {
    Kind kind;
    Action action;
    std::string_view label;
    // Set for the kinds whose offer depends on the second argument of EnrollmentIssueOfferFor,
    // which says whether a retry is possible.
    bool needs_retry;
  };
  // The four kRetryConnection rows are exactly those with needs_retry set. Kinds may share an
  // action, as kServerFull and kCapacityUnavailable do. The loop walks this table and not the
  // enum, so a new kind needs its own row here.
  constexpr Case kCases[] = {
      {Kind::kSessionExpired, Action::kSignIn, "Se connecter", false},
      {Kind::kEmailVerificationRequired, Action::kVerifyEmail, "Confirmer mon e-mail", false},
      {Kind::kSubscriptionRequired, Action::kOpenAccount, "Mon compte", false},
      {Kind::kDeviceLimit, Action::kManageDevices, "Gérer mes appareils", false},
      {Kind::kDeviceExists, Action::kManageOnWeb, "Gérer sur le Web", false},
      {Kind::kDeviceIdentityRevoked, Action::kResetIdentity, "Créer une nouvelle identité", false},
      {Kind::kOpenVpnProfileExists, Action::kRetryConnection, "Réessayer", true},
      {Kind::kOpenVpnProfileRevoked, Action::kRenewOpenVpnProfile, "Renouveler le profil", false},
      {Kind::kOpenVpnOperationPending, Action::kRetryConnection, "Réessayer", true},
      {Kind::kOpenVpnSignerUnavailable, Action::kOpenSettings, "Voir les réglages", false},
      {Kind::kNodeUnavailable, Action::kShowNodeOptions, "Voir les options", false},
      {Kind::kServerFull, Action::kChooseLocation, "Choisir un emplacement", false},
      {Kind::kCapacityUnavailable, Action::kChooseLocation, "Choisir un emplacement", false},
      {Kind::kRateLimited, Action::kRetryConnection, "Réessayer", true},
      {Kind::kUnknown, Action::kRetryConnection, "Réessayer", true},
  };
  for (const Case& c : kCases) {
    const EnrollmentIssueOffer able = EnrollmentIssueOfferFor(c.kind, true);
    EXPECT_EQ(able.action, c.action) << static_cast<int>(c.kind);
    EXPECT_EQ(able.label, c.label) << static_cast<int>(c.kind);
    // Without a possible retry, a retry card has no button; every other card keeps its own.
    const EnrollmentIssueOffer unable = EnrollmentIssueOfferFor(c.kind, false);
    // Whole offers are compared, so a retry kind must fall back to a default-constructed offer,
    // with no action or label left over. kRateLimited therefore gives the default offer here,
    // while kDeviceLimit must give the same offer as before.
    EXPECT_EQ(unable, c.needs_retry ? EnrollmentIssueOffer{} : able) << static_cast<int>(c.kind);
  }
}

TEST(RevocationSnackBar, TextByResultDeviceAndMessage) {
  using Result = DeviceRevocationResult;
  // A message that is absent and one that is present but empty are separate inputs, and both must
  // lead to the fixed fallback text.
  const std::optional<std::string> none;
  const std::optional<std::string> empty = std::string();
  const std::optional<std::string> warning =
      std::string("L’accès VPN a été retiré, mais le nettoyage local n’a pas pu être terminé.");
  const std::optional<std::string> failure =
      std::string("Cet appareil n’a pas pu être retiré. Vérifiez votre connexion puis réessayez.");
  struct Case {
    Result result;
    RemovedDevice device;
    std::optional<std::string> message;
    std::string expected;
  };
  // The result picks the rule: for kRevoked the device decides the text, while for the warning and
  // the failure a non-empty message is shown as it is. These rows own std::string values, so the
  // table is a plain const and not constexpr like the ones above.
  const Case cases[] = {
      {Result::kRevoked, RemovedDevice::kThisDevice, none,
       "Appareil retiré et identité VPN locale supprimée."},
      {Result::kRevoked, RemovedDevice::kAnotherDevice, none,
       "Appareil retiré. La révocation est en cours de propagation."},
      // A success says its own text whatever message is left.
      {Result::kRevoked, RemovedDevice::kAnotherDevice, failure,
       "Appareil retiré. La révocation est en cours de propagation."},
      {Result::kRevokedWithLocalCleanupWarning, RemovedDevice::kThisDevice, warning, *warning},
      {Result::kRevokedWithLocalCleanupWarning, RemovedDevice::kThisDevice, none,
       "Appareil retiré."},
      {Result::kRevokedWithLocalCleanupWarning, RemovedDevice::kThisDevice, empty,
       "Appareil retiré."},
      {Result::kFailed, RemovedDevice::kAnotherDevice, failure, *failure},
      {Result::kFailed, RemovedDevice::kThisDevice, none, "Cet appareil n’a pas pu être retiré."},
      {Result::kFailed, RemovedDevice::kAnotherDevice, empty,
       "Cet appareil n’a pas pu être retiré."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RevocationSnackBar(c.result, c.device, c.message), c.expected)
        << static_cast<int>(c.result) << " " << c.message.value_or("(none)");
  }
}

}  // namespace
}  // namespace kivovpn::app::ui
