// The name this computer gets in the account's device list: the client's short version and the
// operating system it runs on.
#pragma once

#include <string>

#include "windows/runner/platform/core/os_info.h"

namespace kivovpn::client {

// "KivoVPN <short version> -- <system>", the system being the distribution's name and version
// ("Debian GNU/Linux 12"), its name alone without a version, and "Linux" when it cannot be told.
std::string DeviceName(const platform::OsInfo& os);

}  // namespace kivovpn::client
