// The install-location check: the service program runs from a folder on a local file system that
// only root can change, with nothing in it that anyone else could write, replace or link elsewhere.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>
#include <vector>

#include "windows/runner/platform/files/held_file.h"

namespace kivovpn::runtime {

inline constexpr std::string_view kServiceProgramName = "kivovpn-service";
inline constexpr std::string_view kClientProgramName = "kivovpn_windows";

inline constexpr size_t kMaxInstallHandles = 8192;
inline constexpr size_t kMaxInstallAncestors = 64;
inline constexpr size_t kMaxInstallDepth = 16;  // the install folder is level 0

// The state of one check: every folder above the install folder, the install folder and each file
// and folder in it, held open, and whether the two programs were seen directly in the install
// folder. Used for one check only; the holder decides how long the descriptors stay open.
struct InstallDirectoryCheck {
  std::vector<platform::HeldFile> held;
  bool saw_service = false;
  bool saw_client = false;
};

// A safe absolute path on a local file system that keeps owners, modes and ACLs.
bool IsFixedAclVolume(std::string_view path);

// The executable's name must be kServiceProgramName; then the folders above its folder must pass
// the trust rule as ancestors, the install folder and everything in it the full rule, and the
// programs asked for must lie directly in the install folder. Every descriptor opened on the way,
// also after a refusal, stays in `check`. A second check on a used object is refused.
bool CheckInstallDirectory(InstallDirectoryCheck& check, const std::filesystem::path& executable,
                           bool require_service, bool require_client);

// Holds one object: no link anywhere on its path, the kind asked for, exactly the path named, a
// single name for a file, and the trust rule (as a folder above the install folder with
// `ancestor_only`). Refused once kMaxInstallHandles are held.
bool CheckInstallEntry(InstallDirectoryCheck& check, const std::filesystem::path& path,
                       bool is_folder, bool ancestor_only);

// Holds every folder above `folder`, from "/" down, each as an ancestor.
bool CheckInstallFolder(InstallDirectoryCheck& check, const std::filesystem::path& folder);

// Holds every entry below `folder` (at `depth` below the install folder) and walks each subfolder.
bool WalkInstallDirectory(InstallDirectoryCheck& check, const std::filesystem::path& folder,
                          size_t depth);

}  // namespace kivovpn::runtime
