// The origin of an account-service URL (scheme, host, port), so that the connector and the client
// can tell whether a request goes to the service they were made for.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kivovpn::app {

struct ApiOrigin {
  std::string scheme;  // lower case
  std::string host;    // lower case, an IPv6 literal without its brackets
  int port = 0;        // the scheme's default when the URL names none

  bool operator==(const ApiOrigin&) const = default;
};

// None for a URL libcurl cannot read or one without a host.
std::optional<ApiOrigin> ParseApiOrigin(std::string_view url);

}  // namespace kivovpn::app
