// The desktop client's version as it names itself to the account service and in its device name.
#pragma once

#include <string_view>

namespace kivovpn::client {

// The project's version and build number, given by the build ("1.0.17+1").
inline constexpr std::string_view kAppVersion = KIVOVPN_APP_VERSION;

// The text before the first "+" (the build number dropped): "1.0.17".
constexpr std::string_view ShortVersion(std::string_view version) {
  return version.substr(0, version.find('+'));
}

}  // namespace kivovpn::client
