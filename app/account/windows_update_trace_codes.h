// The fixed words the update feature traces with: operations, statuses and installation modes by
// name, and the whole set, which the local trace collection keeps among its identifiers. Qt-free.
#pragma once

#include <span>
#include <string_view>

namespace kivovpn::app {

class WindowsUpdateTraceCodes {
 public:
  // "check", "prepare", "install" or "discard"; "unknown" for any other name.
  static std::string_view Operation(std::string_view name);
  // A status name ("noUpdate") as its trace code ("no_update"); "unknown" for any other name.
  static std::string_view Status(std::string_view name);
  // "installed", "portable" or "unavailable"; "unknown" for any other name.
  static std::string_view InstallationMode(std::string_view name);

  // Every code of the feature, each once.
  static std::span<const std::string_view> Values();
  static bool Contains(std::string_view code);
};

}  // namespace kivovpn::app
