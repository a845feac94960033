// The offload driver's package beside the programs: where it lies for a system build and whether
// its files are there. The broker's driver logic installs from it; the desktop client only looks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace kivovpn::network {

// The first build of Windows 11 (10.0.22000); it and later builds take the win11 package.
inline constexpr uint32_t kWindows11FirstBuild = 22000;
// The build this system counts as: there is no older system to cater for, so the newest (win11)
// package is the one that counts, for the broker's device layer and the client alike.
inline constexpr uint32_t kSystemWindowsBuild = kWindows11FirstBuild;

inline constexpr std::string_view kDcoHardwareId = "ovpn-dco";
inline constexpr std::string_view kDcoInfName = "ovpn-dco.inf";
inline constexpr std::string_view kDcoCatalogName = "ovpn-dco.cat";
inline constexpr std::string_view kDcoDriverFileName = "ovpn-dco.sys";

// <module directory>/openvpn-dco/win11 from build kWindows11FirstBuild on, else .../win10.
std::filesystem::path DcoPackageFolder(const std::filesystem::path& module_directory,
                                       uint32_t windows_build);

// The package's three files (inf, catalog, driver) in `folder`, tested in that order up to the
// first one missing; an entry of that name that is not a regular file does not count.
bool HasDcoPackageFiles(const std::filesystem::path& folder);

// The running executable's folder; empty when its path cannot be read.
std::filesystem::path GetModuleDirectory();

}  // namespace kivovpn::network
