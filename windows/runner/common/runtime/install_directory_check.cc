/*
 * Checks that the service program's folder, the folders above it and everything in it meet the
 * trust rule, and holds each one open in the check object. CheckInstallDirectory runs the steps
 * from the outside in: volume and name, ancestors from the root down, the install folder, then its
 * contents by recursion. Each object passes through CheckInstallEntry, which adds to the shared
 * list of held descriptors and enforces its limit. The walk also notes which programs it saw, and
 * that is compared with what the caller requires at the end.
 */
#include "windows/runner/common/runtime/install_directory_check.h"

#include <system_error>

#include "windows/runner/common/runtime/safe_path.h"
#include "windows/runner/platform/files/volume.h"

namespace kivovpn::runtime {

bool IsFixedAclVolume(std::string_view path) {
  return IsSafeAbsolutePath(path) && platform::IsFixedAclVolume(std::filesystem::path(path));
}

bool CheckInstallEntry(InstallDirectoryCheck& check, const std::filesystem::path& path,
                       bool is_folder, bool ancestor_only) {
  // The limit covers ancestors, the install folder and its contents together, since they share one
  // list.
  if (check.held.size() >= kMaxInstallHandles) return false;
  platform::HoldRequest request;
  request.kind = is_folder ? platform::HeldKind::kDirectory : platform::HeldKind::kRegularFile;
  // A second name of a file could lie in a folder that someone else controls.
  request.single_link = !is_folder;
  request.check_trust = true;
  request.ancestor_only = ancestor_only;
  platform::HeldFile held = platform::HeldFile::Hold(path, request);
  if (!held.IsOpen()) return false;
  check.held.push_back(std::move(held));
  return true;
}

bool CheckInstallFolder(InstallDirectoryCheck& check, const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> ancestors;
  // The root is its own parent, which ends the loop after the root is added: /opt/a/b gives
  // /opt/a, /opt and /.
  for (std::filesystem::path entry = folder.parent_path();; entry = entry.parent_path()) {
    if (ancestors.size() == kMaxInstallAncestors) return false;
    ancestors.push_back(entry);
    if (entry == entry.parent_path()) break;
  }
  for (auto it = ancestors.rbegin(); it != ancestors.rend(); ++it) {
    if (!CheckInstallEntry(check, *it, /*is_folder=*/true, /*ancestor_only=*/true)) return false;
  }
  return true;
}

bool WalkInstallDirectory(InstallDirectoryCheck& check, const std::filesystem::path& folder,
                          size_t depth) {
  // Entries of a level 16 folder are still checked, but a subfolder among them would be level 17
  // and refuses the whole check, even when empty.
  if (depth > kMaxInstallDepth) return false;
  std::error_code error;
  std::filesystem::directory_iterator it(folder, error);
  // An empty folder enumerates without error here, so a failure always means the folder cannot
  // be listed (or is gone) and refuses.
  if (error) return false;
  // A failed increment turns the iterator into the end iterator and leaves the error set. The loop
  // then stops, and the final return keeps a partly read listing from being accepted.
  for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
    if (error) return false;
    const std::filesystem::file_status status = it->symlink_status(error);
    if (error) return false;
    const std::filesystem::path& path = it->path();
    // A link or an object of another type is refused by the entry check itself.
    const bool is_folder = status.type() == std::filesystem::file_type::directory;
    if (!CheckInstallEntry(check, path, is_folder, /*ancestor_only=*/false)) return false;
    if (is_folder) {
      if (!WalkInstallDirectory(check, path, depth + 1)) return false;
    } else if (depth == 0) {
      // Names count at level 0 only, so a kivovpn-service in a subfolder does not satisfy
      // require_service.
      const std::string name = path.filename().native();
      if (name == kServiceProgramName) check.saw_service = true;
      if (name == kClientProgramName) check.saw_client = true;
    }
  }
  return !error;
}

bool CheckInstallDirectory(InstallDirectoryCheck& check, const std::filesystem::path& executable,
                           bool require_service, bool require_client) {
  // Leftover flags from an earlier pass could satisfy the requirements below without the program
  // being there.
  if (!check.held.empty() || check.saw_service || check.saw_client) return false;
  if (!IsFixedAclVolume(executable.native())) return false;
  if (executable.filename() != kServiceProgramName) return false;
  const std::filesystem::path folder = executable.parent_path();
  if (!IsSafeAbsolutePath(folder.native())) return false;
  if (!CheckInstallFolder(check, folder)) return false;
  // The install folder itself gets the full rule; CheckInstallFolder starts at its parent and
  // covers only the ancestors.
  if (!CheckInstallEntry(check, folder, /*is_folder=*/true, /*ancestor_only=*/false)) return false;
  if (!WalkInstallDirectory(check, folder, 0)) return false;
  if (require_service && !check.saw_service) return false;
  if (require_client && !check.saw_client) return false;
  return true;
}

}  // namespace kivovpn::runtime
