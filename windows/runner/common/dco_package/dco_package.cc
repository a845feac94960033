/*
 * Builds the path of the driver package for a system build and checks that its files exist;
 * nothing here opens or changes them.
 */
#include "windows/runner/common/dco_package/dco_package.h"

#include <optional>
#include <system_error>

#include "windows/runner/platform/core/module_path.h"

namespace kivovpn::network {

std::filesystem::path DcoPackageFolder(const std::filesystem::path& module_directory,
                                       uint32_t windows_build) {
  return module_directory / "openvpn-dco" /
         (windows_build >= kWindows11FirstBuild ? "win11" : "win10");
}

bool HasDcoPackageFiles(const std::filesystem::path& folder) {
  for (const std::string_view name : {kDcoInfName, kDcoCatalogName, kDcoDriverFileName}) {
    // The error_code overload reports a failed lookup as false instead of throwing, so an
    // unreadable entry counts as missing.
    std::error_code error;
    if (!std::filesystem::is_regular_file(folder / name, error)) return false;
  }
  return true;
}

std::filesystem::path GetModuleDirectory() {
  const std::optional<std::filesystem::path> module = platform::TryGetModulePath();
  if (!module) return {};
  return module->parent_path();
}

}  // namespace kivovpn::network
