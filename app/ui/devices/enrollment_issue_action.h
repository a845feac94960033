// What the card of a refused device enrollment offers for each kind of issue: one action and its
// label (a French source text), or nothing when the only action would be a retry the controller
// cannot run now.
#pragma once

#include <string_view>

#include "app/model/models.h"

namespace kivovpn::app::ui {

enum class EnrollmentIssueAction {
  kNone,
  kSignIn,
  kVerifyEmail,
  kOpenAccount,
  kManageDevices,
  kManageOnWeb,
  kResetIdentity,
  kRetryConnection,
  kRenewOpenVpnProfile,
  kOpenSettings,
  kShowNodeOptions,
  kChooseLocation,
};

struct EnrollmentIssueOffer {
  EnrollmentIssueAction action = EnrollmentIssueAction::kNone;
  // Empty with kNone.
  std::string_view label;

  bool operator==(const EnrollmentIssueOffer&) const = default;
};

// `can_retry_connection` is the controller's answer when the card is built.
EnrollmentIssueOffer EnrollmentIssueOfferFor(DeviceEnrollmentIssueKind kind,
                                             bool can_retry_connection);

}  // namespace kivovpn::app::ui
