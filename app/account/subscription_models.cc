/*
 * Builds a Subscription from the account service's JSON reply and throws FormatError at the first
 * field that breaks the rules. FromJson calls one small reader per key; some keys are only checked
 * and their values dropped. A status word it does not know is accepted, but then grants no access.
 */
#include "app/account/subscription_models.h"

#include <array>
#include <cstddef>
#include <string_view>
#include <utility>

#include "app/account/utf16_length.h"
#include "app/model/iso_date_time.h"
#include "app/model/reply_fields.h"
#include "app/runtime/failure.h"

namespace kivovpn::app {
namespace {

constexpr std::array<std::pair<std::string_view, SubscriptionStatus>, 6> kStatuses = {{
    {"inactive", SubscriptionStatus::kInactive},
    {"active", SubscriptionStatus::kActive},
    {"past_due", SubscriptionStatus::kPastDue},
    {"expired", SubscriptionStatus::kExpired},
    {"canceled", SubscriptionStatus::kCanceled},
    {"withdrawn", SubscriptionStatus::kWithdrawn},
}};

// Counted in UTF-16 code units, not bytes or characters: a character outside the basic plane
// counts as two.
constexpr size_t kMaxTextUnits = 256;
constexpr size_t kMaxFractionDigits = 9;

// A missing, empty or non-text status is an error, while an unlisted word becomes kUnknown, so a
// new status does not make the whole reply unreadable.
SubscriptionStatus ReadStatus(const Json& object) {
  const Json* value = FindMember(object, "status");
  if (value == nullptr || !value->is_string() || value->get_ref<const std::string&>().empty()) {
    throw FormatError("Invalid subscription status.");
  }
  for (const auto& [text, status] : kStatuses) {
    if (*value == text) return status;
  }
  return SubscriptionStatus::kUnknown;
}

bool ReadFlag(const Json& object, std::string_view key) {
  const Json* value = FindMember(object, key);
  if (value == nullptr || !value->is_boolean()) throw FormatError("Invalid subscription flag.");
  return value->get<bool>();
}

// Checks without returning anything. An absent or null field passes, but an empty text does not.
void CheckText(const Json& object, std::string_view key) {
  const Json* value = FindMember(object, key);
  if (value == nullptr || value->is_null()) return;
  if (!value->is_string()) throw FormatError("Invalid subscription field.");
  const std::string& text = value->get_ref<const std::string&>();
  const size_t units = Utf16Length(text);
  bool has_control = false;
  for (const char c : text) {
    // Where char is signed, the bytes of non-ASCII characters are negative and would pass for
    // control characters without this cast.
    const auto byte = static_cast<unsigned char>(c);
    has_control = has_control || byte < 0x20 || byte == 0x7F;
  }
  if (units == 0 || units > kMaxTextUnits || has_control) {
    throw FormatError("Invalid subscription field.");
  }
}

// Absent and null both mean "no time"; a text that does not parse is an error, not a missing time.
std::optional<UtcInstant> ReadTime(const Json& object, std::string_view key) {
  const Json* value = FindMember(object, key);
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (!value->is_string()) throw FormatError("Invalid subscription timestamp.");
  const std::optional<UtcInstant> instant =
      ParseStrictIsoDateTime(value->get_ref<const std::string&>(), kMaxFractionDigits);
  if (!instant) throw FormatError("Invalid subscription timestamp.");
  return instant;
}

}  // namespace

Subscription Subscription::FromJson(const Json& object) {
  if (!object.is_object()) throw FormatError("Invalid subscription status.");
  // Read in the reply's documented order, so the first broken key names the error.
  Subscription subscription;
  subscription.status = ReadStatus(object);
  const bool has_access = ReadFlag(object, "has_access");
  // A reply with has_access true and an unlisted status yields false. The flag is still read
  // first, so a malformed one is reported whatever the status.
  subscription.has_access = has_access && subscription.status != SubscriptionStatus::kUnknown;
  CheckText(object, "offer_id");
  // Called only for its check: a malformed time rejects the reply, a valid one is dropped.
  ReadTime(object, "started_at");
  subscription.expires_at = ReadTime(object, "expires_at");
  subscription.renews_automatically = ReadFlag(object, "renews_automatically");
  CheckText(object, "provider");
  subscription.cancel_at_period_end = ReadFlag(object, "cancel_at_period_end");
  subscription.next_charge_at = ReadTime(object, "next_charge_at");
  ReadTime(object, "money_back_eligible_until");
  return subscription;
}

}  // namespace kivovpn::app
