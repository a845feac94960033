#include "windows/runner/common/update/update_staging.h"

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#include "windows/runner/common/integrity/directory_chain.h"
#include "windows/runner/common/integrity/hex_id.h"
#include "windows/runner/platform/files/entry_creation_time.h"
#include "windows/runner/platform/files/folder_entries.h"
#include "windows/runner/platform/security/caller_token.h"

namespace kivovpn::update {
namespace {

namespace fs = std::filesystem;

bool ChecksOwners(StagingScope scope) { return scope == StagingScope::kMachine; }

// The held folder whose final path is `path`, searched from the deepest.
std::optional<size_t> FindHeld(const std::vector<platform::HeldFile>& held, const fs::path& path) {
  for (size_t i = held.size(); i > 0; --i) {
    if (held[i - 1].IsOpen() && held[i - 1].FinalPathMatches(path)) return i - 1;
  }
  return std::nullopt;
}

int64_t SinceEpochNs(std::chrono::system_clock::time_point time) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
}

// Removes the installer package of one abandoned staging folder, then the folder when empty.
void RemoveAbandoned(const platform::HeldFile& updates, const fs::path& updates_path,
                     const std::string& name, StagingScope scope) {
  const fs::path entry_path = updates_path / name;
  std::vector<platform::HeldFile> entry;
  if (!integrity::HoldDirectory(entry_path, entry, ChecksOwners(scope), true)) return;
  // Only the package itself: a second name or a link of that name is somebody else's file.
  const platform::HeldFile package = platform::HeldFile::Hold(
      entry_path / kInstallerPackageName,
      platform::HoldRequest{.kind = platform::HeldKind::kRegularFile, .single_link = true});
  if (package.IsOpen()) platform::RemoveFileIn(entry.back(), kInstallerPackageName);
  entry.clear();
  platform::RemoveFolderIn(updates, name);
}

}  // namespace

UpdateStagingContext UpdateStagingContext::OfProcess() {
  UpdateStagingContext context;
  context.uid = platform::CallerToken::OfProcess().uid();
  return context;
}

UpdateStagingFolder::UpdateStagingFolder(UpdateStagingFolder&& other) noexcept
    : path_(std::exchange(other.path_, {})),
      held_(std::exchange(other.held_, {})),
      keep_(other.keep_) {}

void UpdateStagingFolder::Release() {
  if (!keep_ && !path_.empty()) {
    if (const auto own = FindHeld(held_, path_)) {
      platform::RemoveFileIn(held_[*own], kInstallerPackageName);
    }
    // The parent stays open past the others: the folder is removed by name from it.
    if (const auto parent = FindHeld(held_, path_.parent_path())) {
      platform::HeldFile updates = std::move(held_[*parent]);
      held_.clear();
      platform::RemoveFolderIn(updates, path_.filename().native());
    }
  }
  held_.clear();
  path_.clear();
}

fs::path UpdateStagingRoot(StagingScope scope, const UpdateStagingContext& context) {
  if (scope == StagingScope::kMachine) return context.paths.MachineState();
  if (context.paths.IsMachineRoot() && context.uid == platform::CallerToken::OfProcess().uid()) {
    // The user's own choice of data folder counts only when absolute, as the convention says.
    if (const char* data_home = std::getenv("XDG_DATA_HOME");
        data_home != nullptr && data_home[0] == '/') {
      return fs::path(data_home);
    }
  }
  return context.paths.LocalAppData(context.uid);
}

bool CreateUpdateStaging(UpdateStagingFolder& folder, StagingScope scope,
                         const UpdateStagingContext& context) {
  if (!folder.held_.empty()) return false;
  const fs::path root = UpdateStagingRoot(scope, context);
  if (!integrity::HoldDirectoryChain(root, folder.held_, ChecksOwners(scope), true)) return false;

  // An existing parent is taken as it is; the checks of the hold judge it.
  const fs::path updates = root / kUpdatesFolderName;
  if (platform::CreateOwnerOnlyFolderIn(folder.held_.back(), kUpdatesFolderName) != 0) return false;
  if (!integrity::HoldDirectory(updates, folder.held_, ChecksOwners(scope), true)) return false;

  CleanUpdateStaging(updates, scope, context.now);

  const std::string name = integrity::NewRandomHexId();
  if (name.empty()) return false;
  // Create-new: two clients of one user never share a staging folder.
  if (platform::CreateNewOwnerOnlyFolderIn(folder.held_.back(), name) != 0) return false;
  folder.path_ = updates / name;
  return integrity::HoldDirectory(folder.path_, folder.held_, ChecksOwners(scope), true);
}

void CleanUpdateStaging(const fs::path& updates_folder, StagingScope scope, const WallClock& now) {
  const platform::HeldFile updates =
      platform::HeldFile::Open(updates_folder, platform::HeldKind::kDirectory);
  if (!updates.IsOpen()) return;
  // A folder holding more entries than are looked at is left alone as a whole.
  std::vector<platform::FolderEntry> entries;
  if (platform::ListFolderEntries(updates, kMaxStagingEntriesExamined, entries) != 0) return;
  const int64_t now_ns = SinceEpochNs(now());
  const int64_t min_age_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(kAbandonedStagingAge).count();
  for (const platform::FolderEntry& entry : entries) {
    if (!integrity::IsLowerHex32(entry.name)) continue;
    int64_t created_ns = 0;
    if (platform::ReadEntryCreationTime(updates, entry.name, created_ns) != 0) continue;
    if (created_ns > now_ns || now_ns - created_ns < min_age_ns) continue;
    if (entry.kind == platform::FolderEntryKind::kSymbolicLink) continue;
    RemoveAbandoned(updates, updates_folder, entry.name, scope);
  }
}

}  // namespace kivovpn::update
