// Folders held open from the root down to a path, each proven to be the folder named and, where
// asked, trusted as a folder above the object under examination.
#pragma once

#include <filesystem>
#include <vector>

#include "windows/runner/platform/files/held_file.h"

namespace kivovpn::integrity {

inline constexpr size_t kMaxDirectoryPathLength = 30000;
inline constexpr size_t kMaxDirectoryChainEntries = 64;

// True when the held object's final path equals `expected` (case-sensitive; trailing "/" ignored).
bool FinalPathMatches(const std::filesystem::path& expected, const platform::HeldFile& handle);

// Opens one folder without following links, checks that it is a folder whose final path equals
// `path`, and, with check_owner, that it passes the trust rule as a folder above the object under
// examination (ancestor set). Appends the held folder on success; holds nothing on refusal.
// `lock_folder` has no Linux equivalent (see OpenRegularFile).
bool HoldDirectory(const std::filesystem::path& path, std::vector<platform::HeldFile>& held,
                   bool check_owner, bool lock_folder, platform::HoldFailure* failure = nullptr);

// Holds every folder from "/" down to `path` itself (absolute, at most kMaxDirectoryPathLength
// bytes, at most kMaxDirectoryChainEntries folders). The first refusal ends the chain; the folders
// already held stay in `held` for their owner.
bool HoldDirectoryChain(const std::filesystem::path& path, std::vector<platform::HeldFile>& held,
                        bool check_owners, bool lock_folders,
                        platform::HoldFailure* failure = nullptr);

}  // namespace kivovpn::integrity
