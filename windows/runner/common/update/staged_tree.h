// The file operations on an update's staging tree: the emptiness test, folders made below a held
// folder, the listing of every file with its name checked, and the removal that never follows a
// link and never touches a file that has another name elsewhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "windows/runner/platform/files/held_file.h"

namespace kivovpn::update {

inline constexpr size_t kMaxTreeDepth = 16;
inline constexpr size_t kMaxTreeFiles = 1024;
inline constexpr size_t kMaxRemovedObjects = 2048;

// True when the held folder holds no entry.
bool IsDirectoryEmpty(const platform::HeldFile& folder);

// Makes each '/'-separated component of `relative` below `folder` (owner-only; one that is there
// is kept) and holds the innermost in `innermost`; each must be a real folder. An empty path makes
// nothing and leaves `innermost` closed. 0 or the Win32 error.
uint32_t CreateDirectoryTree(const platform::HeldFile& folder, std::string_view relative,
                             platform::HeldFile& innermost);

// The relative names ('/'-separated, sorted within each folder) of every file below `root`: each
// a safe archive entry name under "KivoVPN/", folders at most 16 levels deep, at most 1024 files,
// no link or other object anywhere. `files` is emptied first.
bool ListTreeFiles(const std::filesystem::path& root, std::vector<std::string>& files);

// Deletes `path` and everything below it. Refused, with nothing of the refused object deleted:
// deeper than 16 levels, more than 2048 objects in one removal (`visited` counts them), a link
// (on the path or inside), another kind of object, a file with more than one name.
bool RemoveTree(const std::filesystem::path& path, size_t depth, size_t& visited);

// RemoveTree of an absolute folder that is not "/", with a fresh count.
bool RemoveStagingTree(const std::filesystem::path& folder);

}  // namespace kivovpn::update
