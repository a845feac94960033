/*
 * Checks how a subscription reply in JSON becomes a Subscription, and which replies are refused.
 * The tests start from one valid reply and change a single key at a time, so a failure points at
 * the rule for that key. Refusals arrive as FormatError, with one message for each kind of value:
 * status, flag, text field or timestamp. An unfamiliar status isn't refused but read as unknown,
 * which also takes away access.
 */
#include "app/account/subscription_models.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "app/runtime/failure.h"

namespace kivovpn::app {
namespace {

using namespace std::chrono;

// Parses a new object on each call, so a test can alter its reply without affecting another case.
Json Reply() {
  return Json::parse(R"({
    "status": "active", "has_access": true, "offer_id": "monthly",
    "started_at": "2026-01-01T00:00:00Z", "expires_at": "2027-01-01T00:00:00Z",
    "renews_automatically": true, "provider": "card", "cancel_at_period_end": false,
    "next_charge_at": "2026-12-31T10:00:00.5+02:00", "money_back_eligible_until": null})");
}

TEST(Subscription, ReadsAWholeReply) {
  const Subscription s = Subscription::FromJson(Reply());
  EXPECT_EQ(s.status, SubscriptionStatus::kActive);
  EXPECT_TRUE(s.has_access);
  EXPECT_EQ(s.expires_at, UtcInstant(sys_days(year(2027) / 1 / 1)));
  EXPECT_TRUE(s.renews_automatically);
  EXPECT_FALSE(s.cancel_at_period_end);
  // The reply gives 10:00:00.5 at +02:00, so two hours come off and the half second stays:
  // 08:00:00.5 UTC.
  EXPECT_EQ(s.next_charge_at, sys_days(year(2026) / 12 / 31) + 8h + 500ms);
}

TEST(Subscription, StatusTable) {
  // The reply says has_access is true throughout. With a known status, even expired, that flag is
  // passed on as it came; only the unknown ones turn it to false. Matching is case-sensitive, so
  // "Active" is unknown.
  const struct {
    Json status;
    SubscriptionStatus expected;
  } kCases[] = {
      {"inactive", SubscriptionStatus::kInactive}, {"active", SubscriptionStatus::kActive},
      {"past_due", SubscriptionStatus::kPastDue},  {"expired", SubscriptionStatus::kExpired},
      {"canceled", SubscriptionStatus::kCanceled}, {"withdrawn", SubscriptionStatus::kWithdrawn},
      {"trialing", SubscriptionStatus::kUnknown},  {"Active", SubscriptionStatus::kUnknown},
  };
  for (const auto& c : kCases) {
    Json reply = Reply();
    reply["status"] = c.status;
    const Subscription s = Subscription::FromJson(reply);
    EXPECT_EQ(s.status, c.expected) << c.status;
    // A status the client does not know never grants access.
    EXPECT_EQ(s.has_access, c.expected != SubscriptionStatus::kUnknown) << c.status;
  }
}

TEST(Subscription, EachKeyIsHeldToItsRule) {
  // Text length is limited to 256 UTF-16 units, not bytes or characters. This character takes four
  // bytes in UTF-8, so 128 of them are 512 bytes but 256 units and still pass; one more makes 258
  // units and fails.
  const std::string emoji = "\xf0\x9f\x98\x80";  // two UTF-16 units
  std::string emoji_128, emoji_129;
  for (int i = 0; i < 128; ++i) emoji_128 += emoji;
  emoji_129 = emoji_128 + emoji;
  // A missing key and a null are separate cases. Text fields and times may be null, and the offer
  // may also be absent, but an empty offer is an error. A flag must be a real boolean: null, 0 and
  // "true" are all refused.
  const struct {
    std::string_view name;
    std::string key;
    std::optional<Json> value;  // none: the key is removed
    std::optional<std::string_view> error;
  } kCases[] = {
      {"no status", "status", std::nullopt, "Invalid subscription status."},
      {"empty status", "status", "", "Invalid subscription status."},
      {"status not text", "status", 1, "Invalid subscription status."},
      {"no access flag", "has_access", std::nullopt, "Invalid subscription flag."},
      {"access flag as text", "has_access", "true", "Invalid subscription flag."},
      {"null flag", "renews_automatically", nullptr, "Invalid subscription flag."},
      {"flag as number", "cancel_at_period_end", 0, "Invalid subscription flag."},
      {"no offer", "offer_id", std::nullopt, std::nullopt},
      {"null offer", "offer_id", nullptr, std::nullopt},
      {"empty offer", "offer_id", "", "Invalid subscription field."},
      {"256 characters", "offer_id", std::string(256, 'o'), std::nullopt},
      {"257 characters", "offer_id", std::string(257, 'o'), "Invalid subscription field."},
      {"128 pairs are 256 units", "provider", emoji_128, std::nullopt},
      {"129 pairs are 258 units", "provider", emoji_129, "Invalid subscription field."},
      {"control character", "provider", "a\nb", "Invalid subscription field."},
      {"delete character", "provider", "a\x7f", "Invalid subscription field."},
      {"text as number", "provider", 5, "Invalid subscription field."},
      {"30 February", "expires_at", "2026-02-30T00:00:00Z", "Invalid subscription timestamp."},
      {"no zone", "expires_at", "2026-02-28T00:00:00", "Invalid subscription timestamp."},
      {"lower-case zone", "expires_at", "2026-02-28T00:00:00z", "Invalid subscription timestamp."},
      {"offset without colon", "expires_at", "2026-02-28T00:00:00+0100",
       "Invalid subscription timestamp."},
      {"offset hour 24", "expires_at", "2026-02-28T00:00:00+24:00",
       "Invalid subscription timestamp."},
      {"ten fraction digits", "expires_at", "2026-02-28T00:00:00.1234567890Z",
       "Invalid subscription timestamp."},
      {"year zero", "started_at", "0000-01-01T00:00:00Z", "Invalid subscription timestamp."},
      {"year one", "started_at", "0001-01-01T00:00:00Z", std::nullopt},
      {"hour 24", "next_charge_at", "2026-02-28T24:00:00Z", "Invalid subscription timestamp."},
      {"space for T", "next_charge_at", "2026-02-28 10:00:00Z", "Invalid subscription timestamp."},
      {"time as number", "money_back_eligible_until", 0, "Invalid subscription timestamp."},
      {"a dropped time is still checked", "money_back_eligible_until", "soon",
       "Invalid subscription timestamp."},
      {"null time", "expires_at", nullptr, std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Json reply = Reply();
    if (c.value) {
      reply[c.key] = *c.value;
    } else {
      // Assigning null would leave the key in place, so only erasing it tests the missing key.
      reply.erase(c.key);
    }
    if (!c.error) {
      EXPECT_NO_THROW(Subscription::FromJson(reply));
      // The rest of the loop body expects a refusal and would report an accepted reply as a
      // failure.
      continue;
    }
    // The exception is caught by hand because EXPECT_THROW would check its type but not its
    // message. Any other exception type leaves the loop and fails the test.
    try {
      Subscription::FromJson(reply);
      ADD_FAILURE() << "accepted";
    } catch (const FormatError& e) {
      EXPECT_EQ(e.message(), *c.error);
    }
  }
}

TEST(Subscription, TimesAreKeptInUtcToTheMicrosecond) {
  Json reply = Reply();
  reply["expires_at"] = "2026-02-28T23:59:59.123456789+01:00";
  // One hour comes off for the offset, 23:59:59 becoming 22:59:59. The fraction is cut, not
  // rounded: .123456789 gives 123456 microseconds, where rounding would give 123457.
  EXPECT_EQ(Subscription::FromJson(reply).expires_at,
            sys_days(year(2026) / 2 / 28) + 22h + 59min + 59s + 123456us);
  // A null expiry is valid and must stay distinguishable from a real instant, so it is read as no
  // value.
  reply["expires_at"] = nullptr;
  EXPECT_FALSE(Subscription::FromJson(reply).expires_at.has_value());
}

}  // namespace
}  // namespace kivovpn::app
