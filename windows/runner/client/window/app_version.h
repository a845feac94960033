// The desktop client's version as it names itself to the account service and in its device name.
#pragma once

#include <string_view>

namespace kivovpn::client {

inline constexpr std::string_view kAppVersion = "1.0.17+1";

// The text before the first "+" (the build number dropped): "1.0.17".
constexpr std::string_view ShortVersion(std::string_view version) {
  return version.substr(0, version.find('+'));
}

}  // namespace kivovpn::client
