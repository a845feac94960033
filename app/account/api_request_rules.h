// The small rules of one account-service request that need no network: which kind of request a
// path is for the trace, whether a bearer token may be sent at all, and whether a reply's
// Cache-Control forbids storing it.
#pragma once

#include <optional>
#include <string_view>

namespace kivovpn::app {

// "locations", "update_manifest", "subscription", "login", "browser_auth_token", "account",
// "devices", "diagnostic_report", "device_operation" (under /v1/devices/) or "other", by the
// path before its query.
std::string_view ApiRequestKindOf(std::string_view path);

// A path the client may send as it is: "/v1/" first, then only RFC 3986 path and query characters
// (a "%" with two hex digits), no "#", and no "." or ".." segment, which the URL parser would fold
// into another path.
bool IsSendableRequestPath(std::string_view path);

// 1 to 8,192 characters from "!" to "~": anything else (a CR or LF above all) would change the
// request's head, so it is refused before sending.
bool IsSendableToken(std::string_view token);

// Whether one comma-separated part of the Cache-Control value is "no-store" (any case, blanks
// around it ignored). No header: false.
bool HasNoStore(std::optional<std::string_view> cache_control);

}  // namespace kivovpn::app
