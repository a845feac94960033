// Whether the desktop client runs from the folder its installer placed it in (installed) or from a
// folder the user copied it to (portable): asked afresh on every call, never cached.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "windows/runner/common/update/portable_marker.h"
#include "windows/runner/platform/core/machine.h"
#include "windows/runner/platform/registry/installer_registry.h"

namespace kivovpn::client {

enum class InstallationMode : uint32_t { kInstalled = 0, kPortable = 1, kUnavailable = 2 };

// "installed", "portable", and "unavailable" for every other value.
std::string_view InstallationModeName(InstallationMode mode);

// The key under which channels and diagnostics report the mode.
inline constexpr std::string_view kInstallationModeKey = "installation_mode";
inline constexpr std::string_view kServiceProgramFileName = "kivovpn-service";
// Paths of this many characters or more are refused.
inline constexpr size_t kMaxDetectionPathLength = 32768;
// A component claimed by this many products or more makes detection undecided.
inline constexpr uint32_t kMaxComponentProducts = 256;

// An absolute path without a trailing separator (but "/" itself); empty when the path is not
// absolute, holds a null character or fails the safe-path rule.
std::filesystem::path NormalizeLocalPath(const std::filesystem::path& path);

enum class PathMatch : uint32_t { kSameFolder = 0, kDifferent = 1, kUndetermined = 2 };

// Decides in this order: a program folder that does not normalize is undetermined; a marker makes
// it different; an unregistered component is undetermined; one not installed locally different;
// a component folder that does not normalize undetermined; else the normalized folders are
// compared exactly.
PathMatch MatchInstalledPath(bool registered, bool local, bool marker_present,
                             const std::filesystem::path& component_folder,
                             const std::filesystem::path& program_folder);

// What detection reads.
struct InstallationSources {
  // The running program's path; empty with the system's reason (0 when it gave none).
  std::function<std::optional<std::filesystem::path>(uint32_t& error)> module_path;
  platform::InstallerRegistry* installer = nullptr;
  std::string_view component_code;
};

// The mode, with the thread's last error 0 for installed and portable and the reason for
// unavailable. Callable from any thread; the installer's records are read by one call at a time.
InstallationMode DetectInstallationMode(const InstallationSources& sources);
// The running program and the machine's installer records under the service component's code.
InstallationMode DetectInstallationMode();

// Whether the client runs as native x64 code on an x64 machine (not emulated on another one), as
// the update channel reports and requires.
bool IsNativeAmd64(const platform::MachineProbe& probe = platform::SystemMachineProbe());

}  // namespace kivovpn::client
