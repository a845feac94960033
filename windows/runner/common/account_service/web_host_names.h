// The product's web hosts (the account portal's web app and the web site): built in, and
// replaceable per machine by values beside the account service's host, so that a test
// installation can point the portal at its own service.
#pragma once

#include <string>
#include <string_view>

#include "windows/runner/platform/core/system_paths.h"

namespace kivovpn::common {

// Under the reserved .invalid domain until the production hosts are set here.
inline constexpr std::string_view kDefaultWebAppHostName = "app.kivovpn.invalid";
inline constexpr std::string_view kDefaultWebSiteHostName = "www.kivovpn.invalid";
// REG_SZ under SOFTWARE\KivoVPN (HKLM), beside AccountServiceHost.
inline constexpr std::string_view kWebAppHostValueName = "WebAppHost";
inline constexpr std::string_view kWebSiteHostValueName = "WebSiteHost";

// The value `value_name` when it is a valid host name in a trusted key, else `built_in`.
std::string ReadHostNameSetting(const platform::SystemPaths& paths, std::string_view value_name,
                                std::string_view built_in);

inline std::string ReadWebAppHostName(const platform::SystemPaths& paths) {
  return ReadHostNameSetting(paths, kWebAppHostValueName, kDefaultWebAppHostName);
}
inline std::string ReadWebSiteHostName(const platform::SystemPaths& paths) {
  return ReadHostNameSetting(paths, kWebSiteHostValueName, kDefaultWebSiteHostName);
}

}  // namespace kivovpn::common
