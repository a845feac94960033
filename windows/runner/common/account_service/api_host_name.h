// The account service's host name: built in, and replaceable per machine by a value in the
// product's registry key (so that a test installation can point the service at its own host).
#pragma once

#include <string>
#include <string_view>

#include "windows/runner/platform/core/system_paths.h"

namespace kivovpn::wireguard {

// The built-in name stays under the reserved .invalid domain until the production host is set
// here; it never reaches a real server by accident.
inline constexpr std::string_view kDefaultApiHostName = "api.kivovpn.invalid";
// REG_SZ under SOFTWARE\KivoVPN (HKLM).
inline constexpr std::string_view kApiHostValueName = "AccountServiceHost";

// The value when it is a valid host name in a trusted key, else the built-in name.
std::string ReadApiHostName(const platform::SystemPaths& paths);

}  // namespace kivovpn::wireguard
