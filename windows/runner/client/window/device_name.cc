/*
 * Builds the device name from the short client version and what the system reports about itself.
 */
#include "windows/runner/client/window/device_name.h"

#include "windows/runner/client/window/app_version.h"

namespace kivovpn::client {

std::string DeviceName(const platform::OsInfo& os) {
  std::string system = "Linux";
  platform::OsDescription description;
  // A failed read or an empty name keeps "Linux". With version 1.0.17+1, name "Debian GNU/Linux"
  // and version "12", the result is "KivoVPN 1.0.17 -- Debian GNU/Linux 12".
  if (os.Read(description) && !description.name.empty()) {
    system = description.name;
    if (!description.version.empty()) system += " " + description.version;
  }
  return "KivoVPN " + std::string(ShortVersion(kAppVersion)) + " -- " + system;
}

}  // namespace kivovpn::client
