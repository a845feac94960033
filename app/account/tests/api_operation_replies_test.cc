/*
 * Checks how account service replies become values or failures: encoded path components, address
 * family lists, locations, device configurations, activations, migrations and subscriptions. Most
 * reply tests walk a table of cases and pass the reader to Outcome, which turns a result or an
 * exception into one string, so good and bad replies share a column. Readers that belong to an
 * operation must turn their faults into a 502 with that operation's code. The locations reader
 * instead lets TypeError out. The acceptance checks for activation and migration look at status
 * and Cache-Control alone, apart from the body.
 */
#include "app/account/api_operation_replies.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "app/account/api_exception.h"
#include "app/account/api_path_component.h"
#include "app/runtime/failure.h"

namespace kivovpn::app {
namespace {

using namespace std::chrono;

// The status and code of the ApiException thrown, or the other failure's kind (the checks must
// never let a format or type error through unconverted); without one, "ok" or what `check`
// returns.
template <typename Check>
std::string Outcome(Check&& check) {
  // An exception outside these three types is not caught here, so it leaves the helper and fails
  // the calling test instead of being folded into an outcome string.
  try {
    // The branch is chosen at compile time because a void check has nothing to return. A check
    // that does return something must give a value convertible to std::string.
    if constexpr (std::is_void_v<decltype(check())>) {
      check();
      return "ok";
    } else {
      return check();
    }
  } catch (const ApiException& error) {
    return std::to_string(error.status_code()) + " " + error.error_code();
  } catch (const FormatError&) {
    return "FormatError";
  } catch (const TypeError&) {
    return "TypeError";
  }
}

TEST(PathComponent, EachByteOutsideTheSafeSetIsEncoded) {
  // Encoding works byte by byte with no UTF-8 check: the two bytes c3 a9 become %C3%A9 and a lone
  // ff becomes %FF. A component that is just "." or ".." has its dots encoded too, since as a
  // plain segment it would change the path. The NUL case needs an explicit length of 2, because a
  // view made from the literal alone would stop at the NUL and be empty.
  const struct {
    std::string_view component;
    std::string_view encoded;
  } kCases[] = {
      {"dev_7f3a-1~", "dev_7f3a-1~"},
      {"", ""},
      {"a/b", "a%2Fb"},
      {"..", "%2E%2E"},
      {".", "%2E"},
      {"a?b#c", "a%3Fb%23c"},
      {"100%", "100%25"},
      {"a b+c", "a%20b%2Bc"},
      {"x\r\ny", "x%0D%0Ay"},
      {std::string_view("\0z", 2), "%00z"},
      {"\xc3\xa9\xff", "%C3%A9%FF"},
      {"'()*!;,=&$@:", "%27%28%29%2A%21%3B%2C%3D%26%24%40%3A"},
  };
  for (const auto& c : kCases) EXPECT_EQ(EncodePathComponent(c.component), c.encoded);
}

TEST(IpFamilies, AreWrittenInTheCallersOrderAndIpv6IsAskedWhenListed) {
  EXPECT_EQ(IpFamiliesJson({IpFamily::kIpv4, IpFamily::kIpv6}).dump(), R"(["ipv4","ipv6"])");
  EXPECT_EQ(IpFamiliesJson({IpFamily::kIpv6}).dump(), R"(["ipv6"])");
  // An empty list is still written as an array, not as null.
  EXPECT_EQ(IpFamiliesJson({}).dump(), "[]");
  // No list at all and an empty list both count as not asking for IPv6.
  EXPECT_FALSE(AsksForIpv6(std::nullopt));
  EXPECT_FALSE(AsksForIpv6(std::vector<IpFamily>{}));
  EXPECT_FALSE(AsksForIpv6(std::vector{IpFamily::kIpv4}));
  EXPECT_TRUE(AsksForIpv6(std::vector{IpFamily::kIpv6}));
  EXPECT_TRUE(AsksForIpv6(std::vector{IpFamily::kIpv4, IpFamily::kIpv6}));
}

TEST(LocationsReply, AListOfObjectsOrATypeError) {
  // One complete location, reused so that the case with a trailing 7 fails only because of that
  // element. A single bad element refuses the whole list; the good one before it is not returned.
  const std::string paris =
      R"({"id": "fr-par", "city": "Paris", "country_code": "FR", "display_name": "Paris"})";
  const struct {
    std::string reply;
    std::string_view outcome;  // the ids read, or the failure
  } kCases[] = {
      {R"({"locations": [)" + paris + "]}", "fr-par"},
      {R"({"locations": []})", ""},
      {"{}", "TypeError"},
      {R"({"locations": null})", "TypeError"},
      {R"({"locations": {"fr-par": {}}})", "TypeError"},
      {R"({"locations": [)" + paris + ", 7]}", "TypeError"},
      {R"({"locations": [{"id": "fr-par"}]})", "TypeError"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(Outcome([&] {
                // The ids are joined without a separator, so an empty list yields "", which
                // differs from the "TypeError" of a missing or null list.
                std::string ids;
                for (const Location& location : LocationsFromReply(Json::parse(c.reply))) {
                  ids += location.id;
                }
                return ids;
              }),
              c.outcome)
        << c.reply;
  }
}

// Builds a reply that reads without fault, as IPv4 only or with both families. Cases that need a
// fault alter a copy of it.
Json Configuration(bool dual_stack) {
  Json reply = Json::parse(R"({"device_id": "dev-1", "address": "10.64.0.7/32",
      "dns": ["10.64.0.1"], "allowed_ips": ["0.0.0.0/0"],
      "server_public_key": "u1Y+0QpL0XHHPq2kKjWnLuXHt3iW1m0s4vQmD5r8S0A=",
      "endpoint": "198.51.100.7:51820", "addresses": ["10.64.0.7/32"], "ip_families": ["ipv4"]})");
  if (dual_stack) {
    // A braced list of plain strings becomes a JSON array. The single "address" member keeps its
    // IPv4 value in both forms.
    reply["addresses"] = {"10.64.0.7/32", "fd7a:115c::7/128"};
    reply["ip_families"] = {"ipv4", "ipv6"};
    reply["allowed_ips"] = {"0.0.0.0/0", "::/0"};
  }
  return reply;
}

TEST(DeviceConfigurationReply, AskedIpv6NeedsIpv4ThenIpv6AndEveryFaultIsTheOperations) {
  Json broken = Configuration(false);
  // Only the type changes, from string to number. The reader must turn the resulting type error
  // into its 502, or Outcome would give "TypeError".
  broken["endpoint"] = 51820;
  const struct {
    Json reply;
    bool asks_for_ipv6;
    std::string_view outcome;
  } kCases[] = {
      {Configuration(false), false, "ok"},
      {Configuration(true), false, "ok"},
      {Configuration(true), true, "ok"},
      {Configuration(false), true, "502 invalid_device_configuration"},
      {broken, false, "502 invalid_device_configuration"},  // a type error
      {Json::object(), false, "502 invalid_device_configuration"},
  };
  // The flag works one way: both families are accepted when IPv6 was not asked for, but an
  // IPv4-only reply is refused when it was.
  for (const auto& c : kCases) {
    EXPECT_EQ(Outcome([&] { DeviceConfigurationFromReply(c.reply, c.asks_for_ipv6); }), c.outcome)
        << c.reply.dump() << " ipv6=" << c.asks_for_ipv6;
  }
}

TEST(ActivationReply, OnlyA201MarkedNoStoreIsReadAndItsFaultsAreTheOperations) {
  // The directive is matched whole, in either case and with spaces around it, so "no-store-ish"
  // does not count. Status 200 or 202 is refused even with the right header.
  const struct {
    int status;
    std::optional<std::string_view> cache_control;
    bool accepted;
  } kCases[] = {
      {201, "no-store", true},          {201, "private, No-Store", true},
      {201, " no-store ,max-age=0", true}, {200, "no-store", false},
      {202, "no-store", false},         {201, std::nullopt, false},
      {201, "no-store-ish", false},     {201, "no-cache", false},
      {201, "", false},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(IsActivationReplyAccepted(c.status, c.cache_control), c.accepted)
        << c.status << " " << c.cache_control.value_or("(none)");
  }
  // The reader's own refusals arrive as the operation's code (the accepted body is checked
  // end to end against the local account service, which signs real certificates).
  EXPECT_EQ(Outcome([] { ActivationFromReply(Json::object(), "dev-1", false); }),
            "502 invalid_activation_response");
  // Here the reply names dev-2 while the caller expects dev-1. The braced pairs, each led by a
  // string, make a JSON object rather than nested arrays.
  EXPECT_EQ(Outcome([] {
              ActivationFromReply(Json{{"device_id", "dev-2"}, {"protocol", "openvpn"}}, "dev-1",
                                  true);
            }),
            "502 invalid_activation_response");
}

TEST(MigrationReply, StatusAndNoStoreDecideWhetherItIsRead) {
  // A 202 passes only when the caller allows it, while 200 passes with either setting. Allowing
  // 202 does not open the door to other success codes: 201 and 204 stay refused.
  const struct {
    int status;
    bool accepts_202;
    std::optional<std::string_view> cache_control;
    bool accepted;
  } kCases[] = {
      {200, false, "no-store", true},  {202, false, "no-store", false},
      {202, true, "no-store", true},   {200, true, "private, NO-STORE", true},
      {201, true, "no-store", false},  {204, true, "no-store", false},
      {200, true, std::nullopt, false}, {200, false, "max-age=0", false},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(IsMigrationReplyAccepted(c.status, c.accepts_202, c.cache_control), c.accepted)
        << c.status << " " << c.accepts_202 << " " << c.cache_control.value_or("(none)");
  }
}

TEST(MigrationReply, BodyTable) {
  // The instant is 17:00:00 UTC on 15 December 2026, so the header date 17:00:09 in the table is a
  // wait of 9 seconds.
  const UtcInstant now = sys_days(year(2026) / 12 / 15) + 17h;
  // The body asks for 5 seconds, a value none of the accepted headers give, so the outcome shows
  // which source was used.
  const std::string ok = R"({"migration_id": "mig-1", "device_id": "dev-1",
      "source_location_id": "fr-par", "target_location_id": "de-fra", "status": "draining",
      "retry_after_seconds": 5})";
  const struct {
    std::string body;
    std::optional<std::string_view> retry_after;
    std::string_view outcome;  // the wait read, or the failure
  } kCases[] = {
      {ok, std::nullopt, "5"},
      {ok, "7", "7"},  // the header wins over the body
      {ok, " 0 ", "0"},
      {ok, "Tue, 15 Dec 2026 17:00:09 GMT", "9"},
      {ok, "soon", "5"},  // a header that is no wait leaves the body's
      {ok, "121", "502 invalid_migration_response"},  // past the migration's cap
      {R"({"migration_id": "mig-1", "device_id": "dev-2", "source_location_id": "a",
          "target_location_id": "b", "status": "ready"})",
       std::nullopt, "502 invalid_migration_response"},
      {R"({"migration_id": "mig-1", "device_id": "dev-1", "source_location_id": "a",
          "target_location_id": "b", "status": "ready"})",
       std::nullopt, "2"},
      {"", std::nullopt, "502 invalid_migration_response"},
      {"[]", std::nullopt, "502 invalid_migration_response"},
      {"{\"migration_id\": \"mig-\xff\"}", std::nullopt, "502 invalid_migration_response"},
      {std::string(40, '[') + std::string(40, ']'), std::nullopt,
       "502 invalid_migration_response"},
      {ok + "x", std::nullopt, "502 invalid_migration_response"},
  };
  // A header that parses but exceeds the cap, 121, fails the reply; it is neither lowered to the
  // cap nor replaced by the body's 5. With no header and no wait in the body, the result is 2
  // seconds. Text after the closing brace and bytes that are not UTF-8 are refused with the same
  // code as a wrong device id.
  for (const auto& c : kCases) {
    EXPECT_EQ(Outcome([&] {
                return std::to_string(
                    MigrationFromReply(c.body, c.retry_after, now, "dev-1").retry_after_seconds);
              }),
              c.outcome) << c.body << " / " << c.retry_after.value_or("(none)");
  }
}

TEST(SubscriptionReply, EveryReaderFaultIsTheOperations) {
  const Json good = Json::parse(R"({"status": "trialing", "has_access": true,
      "renews_automatically": false, "cancel_at_period_end": false})");
  const Subscription unknown = SubscriptionFromReply(good);
  // A status the reader does not know is no failure, but it takes access away: the reply says
  // has_access is true and the result says false.
  EXPECT_EQ(unknown.status, SubscriptionStatus::kUnknown);
  EXPECT_FALSE(unknown.has_access);
  for (const char* patch : {R"({"status": ""})", R"({"has_access": "yes"})",
                            R"({"offer_id": ""})", R"({"expires_at": "2026-02-30T00:00:00Z"})"}) {
    // Each patch is merged into a new copy of the good reply, so exactly one member differs and
    // the patches do not add up. 30 February has the right shape for a date but is no real day.
    Json reply = good;
    reply.merge_patch(Json::parse(patch));
    EXPECT_EQ(Outcome([&] { SubscriptionFromReply(reply); }), "502 subscription_response_invalid")
        << patch;
  }
}

}  // namespace
}  // namespace kivovpn::app
