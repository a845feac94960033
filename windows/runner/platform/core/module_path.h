// The running program's own file: its path, the path of a file beside it, and whether the process
// runs with the machine's full privileges.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

namespace kivovpn::platform {

// The longest own path the programs accept is one character less than this.
inline constexpr size_t kModulePathCapacity = 32768;

// The path of the running executable; empty when it cannot be read or is kModulePathCapacity
// characters or longer.
std::optional<std::filesystem::path> TryGetModulePath();

// The target of the symbolic link, read into a buffer of `capacity` characters; empty when it
// cannot be read or fills the whole buffer (the target may have been cut short).
std::optional<std::filesystem::path> ReadLinkTarget(const std::filesystem::path& link,
                                                    size_t capacity);

// The file `file_name` in the running executable's folder; empty when the own path is unavailable
// or `file_name` is not a plain file name (empty, ".", "..", or containing '/' or a null
// character), so the result never leaves that folder.
std::optional<std::filesystem::path> SiblingPath(std::string_view file_name);

// True when the process runs with the effective user id of root.
bool IsProcessElevated();

}  // namespace kivovpn::platform
