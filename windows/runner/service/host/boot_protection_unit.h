// The systemd unit that runs the boot mode before the machine's network comes up, after
// nftables.service and again after its restart or reload, laid by the service installation where
// systemd runs and removed by the uninstallation. Under a test root it goes below that root, as
// every machine location does.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "windows/runner/platform/core/system_paths.h"

namespace kivovpn::host {

inline constexpr std::string_view kBootProtectionUnitName = "kivovpn-boot-protection.service";

// <root>/etc/systemd/system/<unit>, and its enabling link in sysinit.target.wants beside it.
std::filesystem::path BootProtectionUnitPath(const platform::SystemPaths& paths);
std::filesystem::path BootProtectionUnitLink(const platform::SystemPaths& paths);

// systemd runs the machine: <root>/run/systemd/system is a folder.
bool IsSystemdRunning(const platform::SystemPaths& paths);

// The unit's text for the installed service program; empty when a path holds a character that a
// unit file would read as more than the path (only [A-Za-z0-9/._+-] are taken).
std::optional<std::string> BootProtectionUnitText(const platform::SystemPaths& paths,
                                                  const std::filesystem::path& program);

// Writes the unit and its link where systemd runs; 0 also when it does not (nothing is written).
uint32_t InstallBootProtectionUnit(const platform::SystemPaths& paths,
                                   const std::filesystem::path& program);
// Removes the link and the unit; 0 also when they are not there.
uint32_t RemoveBootProtectionUnit(const platform::SystemPaths& paths);

}  // namespace kivovpn::host
