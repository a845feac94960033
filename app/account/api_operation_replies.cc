/*
 * Checks and reads the replies of the account-service operations. The acceptance tests look only
 * at status and caching header; the readers then build the model object from the body, and most of
 * them run inside RefusedAs, which turns a malformed reply into a 502 with the operation's own
 * code. Nothing here calls an acceptance test on a reader's behalf, so the caller has to do so
 * first.
 */
#include "app/account/api_operation_replies.h"

#include <algorithm>
#include <utility>

#include "app/account/api_exception.h"
#include "app/account/api_reply_body.h"
#include "app/account/api_request_rules.h"
#include "app/account/retry_after.h"
#include "app/model/reply_fields.h"
#include "app/runtime/failure.h"

namespace kivovpn::app {
namespace {

// What `build` returns, with its format and type errors turned into the operation's 502.
template <typename Build>
auto RefusedAs(std::string_view error_code, Build&& build) -> decltype(build()) {
  // Only these two error types are translated, and their message is dropped; any other exception
  // leaves unchanged.
  try {
    return std::forward<Build>(build)();
  } catch (const FormatError&) {
    throw ApiException::Local(502, error_code);
  } catch (const TypeError&) {
    throw ApiException::Local(502, error_code);
  }
}

}  // namespace

Json IpFamiliesJson(const std::vector<IpFamily>& families) {
  Json list = Json::array();
  for (const IpFamily family : families) list.push_back(IpFamilyToApi(family));
  return list;
}

// Absent families and an empty list both count as not asking for IPv6.
bool AsksForIpv6(const std::optional<std::vector<IpFamily>>& families) {
  return families && std::find(families->begin(), families->end(), IpFamily::kIpv6) !=
                         families->end();
}

std::vector<Location> LocationsFromReply(const Json& object) {
  const Json* list = FindMember(object, "locations");
  // Unlike the other readers, this one is not wrapped in RefusedAs, so its TypeError reaches the
  // caller as it is.
  if (list == nullptr || !list->is_array()) throw TypeError("Expected a list for \"locations\".");
  std::vector<Location> locations;
  locations.reserve(list->size());
  for (const Json& element : *list) {
    if (!element.is_object()) throw TypeError("Expected an object in \"locations\".");
    locations.push_back(Location::FromJson(element));
  }
  return locations;
}

DeviceConfiguration DeviceConfigurationFromReply(const Json& object, bool asks_for_ipv6) {
  return RefusedAs(kInvalidDeviceConfiguration, [&] {
    DeviceConfiguration configuration = DeviceConfiguration::FromJson(object);
    // The check works one way: without a request for IPv6, the families are not compared here. The
    // error thrown becomes the 502, so its text does not reach the caller.
    if (asks_for_ipv6 && !Ipv6Enabled(configuration.ip_families)) {
      throw FormatError("Configuration double pile absente.");
    }
    return configuration;
  });
}

bool IsActivationReplyAccepted(int status, std::optional<std::string_view> cache_control) {
  // A 200 is refused even when marked no-store.
  return status == 201 && HasNoStore(cache_control);
}

OpenVpnActivation ActivationFromReply(const Json& object, std::string_view device_id,
                                      bool asks_for_ipv6) {
  return RefusedAs(kInvalidActivationResponse, [&] {
    OpenVpnActivation activation = OpenVpnActivation::FromJson(object, device_id);
    if (asks_for_ipv6 && !Ipv6Enabled(activation.ip_families)) {
      throw FormatError("Activation double pile absente.");
    }
    return activation;
  });
}

bool IsMigrationReplyAccepted(int status, bool accepts_202,
                              std::optional<std::string_view> cache_control) {
  // A 202 counts only when the caller allows it; no-store is required for either status.
  return (status == 200 || (accepts_202 && status == 202)) && HasNoStore(cache_control);
}

LocationMigration MigrationFromReply(std::string_view body_text,
                                     std::optional<std::string_view> retry_after_header,
                                     UtcInstant now, std::string_view device_id) {
  return RefusedAs(kInvalidMigrationResponse, [&] {
    // Text check and JSON decoding sit inside the wrapper so their format and type errors get the
    // migration code too.
    RequireUtf8Text(body_text);
    const Json object = ReadReplyJsonObject(body_text);
    return LocationMigration::FromJson(object, device_id,
                                       RetryAfterFromHeader(retry_after_header, now));
  });
}

Subscription SubscriptionFromReply(const Json& object) {
  return RefusedAs(kSubscriptionResponseInvalid, [&] { return Subscription::FromJson(object); });
}

}  // namespace kivovpn::app
