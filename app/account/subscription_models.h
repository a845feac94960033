// The account's subscription as the billing reply describes it. Qt-free.
#pragma once

#include <optional>

#include "app/model/models.h"

namespace kivovpn::app {

enum class SubscriptionStatus {
  kInactive,
  kActive,
  kPastDue,
  kExpired,
  kCanceled,
  kWithdrawn,
  kUnknown,  // a status this client does not know: never grants access
};

struct Subscription {
  SubscriptionStatus status = SubscriptionStatus::kUnknown;
  bool has_access = false;
  std::optional<UtcInstant> expires_at;
  bool renews_automatically = false;
  bool cancel_at_period_end = false;
  std::optional<UtcInstant> next_charge_at;

  // Every key is checked, those it does not keep too. FormatError "Invalid subscription status.",
  // "... flag.", "... field." or "... timestamp." for the first key that breaks its rule.
  static Subscription FromJson(const Json& object);
};

}  // namespace kivovpn::app
