// What the account-service operations send of IP families and accept of a reply, free of the
// transport so the checks can be tested and fuzzed alone. A reply an operation refuses becomes
// the operation's own 502 ApiException; Qt-free.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "app/account/subscription_models.h"
#include "app/model/models.h"

namespace kivovpn::app {

// The request's "ip_families": each family as the service writes it, in the caller's order.
Json IpFamiliesJson(const std::vector<IpFamily>& families);
// Whether the request asks for IPv6 (its families contain it).
bool AsksForIpv6(const std::optional<std::vector<IpFamily>>& families);

// The "locations" list of the reply, each element read as a location: TypeError when the key is
// missing, not a list, or holds an element that is not an object.
std::vector<Location> LocationsFromReply(const Json& object);

// The device registration's configuration; with IPv6 asked for it must offer exactly IPv4 then
// IPv6. Every format or type error: 502 "invalid_device_configuration".
DeviceConfiguration DeviceConfigurationFromReply(const Json& object, bool asks_for_ipv6);

// An OpenVPN profile reply carries key material: only 201 marked no-store is read.
bool IsActivationReplyAccepted(int status, std::optional<std::string_view> cache_control);
// The activation for the requested device; with IPv6 asked for it must offer exactly IPv4 then
// IPv6. Every format or type error: 502 "invalid_activation_response".
OpenVpnActivation ActivationFromReply(const Json& object, std::string_view device_id,
                                      bool asks_for_ipv6);

// A migration reply is read when its status is 200 (202 too for the start) and it is marked
// no-store.
bool IsMigrationReplyAccepted(int status, bool accepts_202,
                              std::optional<std::string_view> cache_control);
// The migration from the reply's body text and its Retry-After header (read at `now`), which wins
// over the body's wait. Every format or type error, the JSON decoding's too: 502
// "invalid_migration_response".
LocationMigration MigrationFromReply(std::string_view body_text,
                                     std::optional<std::string_view> retry_after_header,
                                     UtcInstant now, std::string_view device_id);

// Every format or type error: 502 "subscription_response_invalid".
Subscription SubscriptionFromReply(const Json& object);

}  // namespace kivovpn::app
