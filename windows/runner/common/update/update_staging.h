// The protected folders where downloaded update packages wait: one folder with a random name per
// prepared update under a common "KivoVPN-Updates", the whole folder chain held while in use, and
// folders that earlier runs left behind removed once they are 48 hours old.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include "windows/runner/platform/core/system_paths.h"
#include "windows/runner/platform/files/held_file.h"

namespace kivovpn::update {

inline constexpr std::string_view kUpdatesFolderName = "KivoVPN-Updates";
// The downloaded installer package in a staging folder: a program, so without an extension here.
inline constexpr std::string_view kInstallerPackageName = "KivoVPN-Setup";
inline constexpr auto kAbandonedStagingAge = std::chrono::hours(48);
inline constexpr size_t kMaxStagingEntriesExamined = 256;

// Per user: under the user's data folder, owned by the user, 0700. Per machine: under the machine
// state folder, owned by root, 0700, every folder on the way trusted.
enum class StagingScope { kUser, kMachine };

// The wall-clock time that folder creation times are compared with.
using WallClock = std::function<std::chrono::system_clock::time_point()>;

struct UpdateStagingContext {
  platform::SystemPaths paths = platform::SystemPaths::FromEnvironment();
  uint32_t uid = 0;  // the user whose data folder holds per-user staging
  WallClock now = [] { return std::chrono::system_clock::now(); };

  // The running process's own user, under the machine's paths.
  static UpdateStagingContext OfProcess();
};

// One staging folder: empty, then created (folders held, path set), then released (handles
// closed, the folder and its installer package removed unless kept). Released when destroyed.
class UpdateStagingFolder {
 public:
  UpdateStagingFolder() = default;
  ~UpdateStagingFolder() { Release(); }
  // The moved-from record is empty: only one owner ever releases the folder.
  UpdateStagingFolder(UpdateStagingFolder&& other) noexcept;
  UpdateStagingFolder& operator=(UpdateStagingFolder&&) = delete;
  UpdateStagingFolder(const UpdateStagingFolder&) = delete;
  UpdateStagingFolder& operator=(const UpdateStagingFolder&) = delete;

  // Empty until the folder exists.
  const std::filesystem::path& path() const { return path_; }
  // Every folder from "/" down to the staging folder, in that order.
  const std::vector<platform::HeldFile>& held() const { return held_; }
  bool keep() const { return keep_; }
  // Kept once the package has been handed on: the release then leaves folder and package.
  void set_keep(bool keep) { keep_ = keep; }

  // Removes the installer package and the folder (only when empty) unless kept, and closes every
  // held folder. Never fails; errors leave things in place. Safe to call again.
  void Release();

 private:
  friend bool CreateUpdateStaging(UpdateStagingFolder&, StagingScope, const UpdateStagingContext&);

  std::filesystem::path path_;
  std::vector<platform::HeldFile> held_;
  bool keep_ = false;
};

// The folder that holds "KivoVPN-Updates": per user $XDG_DATA_HOME (an absolute path, for the
// process's own user on the machine's paths) or else the user's ~/.local/share; per machine the
// machine state folder.
std::filesystem::path UpdateStagingRoot(StagingScope scope, const UpdateStagingContext& context);

// Makes a new staging folder and holds its chain; false when any step fails (what was held stays
// in `folder` for its release). Cleans abandoned folders on the way.
bool CreateUpdateStaging(UpdateStagingFolder& folder, StagingScope scope,
                         const UpdateStagingContext& context);

// Removes, in `updates_folder` when it holds at most kMaxStagingEntriesExamined entries, each
// folder named with 32 lowercase hexadecimal digits (no link) created at least kAbandonedStagingAge
// before now: its installer package (a single-link regular file) first, then the folder if that
// left it empty. Ignores every error.
void CleanUpdateStaging(const std::filesystem::path& updates_folder, StagingScope scope,
                        const WallClock& now);

}  // namespace kivovpn::update
