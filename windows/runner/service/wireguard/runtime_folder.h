// The protected runtime folder of the WireGuard tunnel, <program data>/KivoVPN/Runtime/WireGuard:
// made root-only and verified folder by folder from the root down, each folder held open while a
// file operation in the runtime folder runs.
#pragma once

#include <filesystem>
#include <string_view>
#include <utility>
#include <vector>

#include "windows/runner/common/wireguard_identity/wireguard_failure.h"
#include "windows/runner/platform/core/system_paths.h"
#include "windows/runner/platform/files/held_file.h"

namespace kivovpn::wireguard {

// The three folders below the program-data folder, each inside the one before.
inline constexpr std::string_view kProductFolderName = "KivoVPN";
inline constexpr std::string_view kRuntimeFolderName = "Runtime";
inline constexpr std::string_view kWireGuardFolderName = "WireGuard";

enum class FolderCreation { kCreateMissing, kExistingOnly };

// How a folder is judged: the program-data folder and those above it may be writable by others
// with the sticky bit; the product folders are writable by root only.
enum class FolderRole { kAncestor, kProductFolder };

// The folders held open from "/" down to the runtime folder while one file operation runs, and the
// runtime folder's path. Each folder is opened from the one held before it, so none of them can be
// swapped under the operation. Filled once; released (every folder closed) when it goes.
class RuntimeFolderHold {
 public:
  RuntimeFolderHold() = default;
  RuntimeFolderHold(const RuntimeFolderHold&) = delete;
  RuntimeFolderHold& operator=(const RuntimeFolderHold&) = delete;

  bool IsEmpty() const { return folders_.empty(); }
  // The folder held last: the runtime folder once EnsureRuntimeDirectory has succeeded.
  const platform::HeldFile& LastFolder() const { return folders_.back(); }
  // The runtime folder's path; empty until EnsureRuntimeDirectory has succeeded.
  const std::filesystem::path& path() const { return path_; }

  void Add(platform::HeldFile folder) { folders_.push_back(std::move(folder)); }
  void SetPath(std::filesystem::path path) { path_ = std::move(path); }
  void Release() {
    folders_.clear();
    path_.clear();
  }

 private:
  std::vector<platform::HeldFile> folders_;
  std::filesystem::path path_;
};

// Clears the detail, then holds every folder from "/" to the runtime folder, checking each with
// CheckRuntimeFolder (the program-data folder under the object "program_data", those above it under
// "ancestor") and, when asked, making the three product folders root-only where they are missing.
// False with the stage of the first failure recorded, and the hold released; "directory"/"open"
// (error 5023) when the hold was already filled.
bool EnsureRuntimeDirectory(const platform::SystemPaths& paths, RuntimeFolderHold& hold,
                            FolderCreation creation, WireGuardFailureDetail& detail);

// Opens `path` as an entry of the folder held last (walked from "/" when the hold is empty) without
// following a link, and requires a folder whose final path is `path` and whose owner and
// permissions pass the trust rule for its role. The steps that fail are recorded as `object`'s
// "open", "metadata", "type", "path", "security", "descriptor", "owner" or "acl". True and one
// folder more in the hold.
bool CheckRuntimeFolder(RuntimeFolderHold& hold, const std::filesystem::path& path, FolderRole role,
                        std::string_view object, WireGuardFailureDetail& detail);

}  // namespace kivovpn::wireguard
