/*
 * Reaches the store folder through held handles and checks it before keeping it. Open verifies the
 * parent's real location and volume, opens the folder inside that parent and passes it to
 * CheckStoreObject. The member handle is set only after the last check, so a failed Open never
 * exposes a folder through held().
 */
#include "windows/runner/client/diagnostics/store_folder.h"

#include <optional>
#include <string>

#include "windows/runner/common/runtime/safe_path.h"
#include "windows/runner/platform/core/last_error.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/files/folder_entries.h"
#include "windows/runner/platform/files/security_descriptor.h"
#include "windows/runner/platform/files/volume.h"

namespace kivovpn::client::diagnostics {
namespace {

using platform::HeldFile;
using platform::HeldKind;

// Sets the last error as well as returning it, so both ways of reading the failure agree.
uint32_t Refused() {
  platform::SetLastError(platform::kErrorAccessDenied);
  return platform::kErrorAccessDenied;
}

}  // namespace

uint32_t StoreFolder::Open(const std::filesystem::path& path, uint32_t uid,
                           FolderCreation creation) {
  // Lets go of the folder from an earlier call first; otherwise a failure below would leave the
  // old one in place.
  folder_ = HeldFile();
  path_ = path;
  if (!runtime::IsSafeAbsolutePath(path.native())) return Refused();
  const std::filesystem::path parent_path = path.parent_path();
  const std::string name = path.filename().string();
  if (creation == FolderCreation::kCreateMissing) {
    // Only the direct parent is made; the folders above it belong to the user's profile.
    const HeldFile grandparent = HeldFile::Open(parent_path.parent_path(), HeldKind::kDirectory);
    if (!grandparent.IsOpen()) return platform::GetLastError();
    if (const uint32_t error =
            platform::CreateOwnerOnlyFolderIn(grandparent, parent_path.filename().string());
        error != platform::kErrorSuccess) {
      return error;
    }
  }
  // Every component is reached without following a link.
  const HeldFile parent = HeldFile::Open(parent_path, HeldKind::kDirectory);
  if (!parent.IsOpen()) return platform::GetLastError();
  // These checks come before the store folder is created, so nothing is made inside a parent that
  // fails them.
  if (!parent.FinalPathMatches(parent_path) || !platform::IsFixedAclVolume(parent_path)) {
    return Refused();
  }
  if (creation == FolderCreation::kCreateMissing) {
    if (const uint32_t error = platform::CreateOwnerOnlyFolderIn(parent, name);
        error != platform::kErrorSuccess) {
      return error;
    }
  }
  // Looked up through the parent handle just checked, not by the full path again. A folder created
  // a moment ago passes through the same check as an existing one.
  HeldFile folder = HeldFile::OpenIn(parent, name, HeldKind::kDirectory);
  if (!folder.IsOpen()) return platform::GetLastError();
  if (!CheckStoreObject(folder, path, uid, HeldKind::kDirectory)) return Refused();
  folder_ = std::move(folder);
  return platform::kErrorSuccess;
}

bool CheckStoreObject(const HeldFile& object, const std::filesystem::path& expected, uint32_t uid,
                      HeldKind kind) {
  platform::HeldFileStatus status;
  if (!object.IsOpen() || !object.Status(status)) return false;
  // A second hard link would let the file be reached under another name, so a file must have
  // exactly one. The link count of a directory is not looked at.
  if (kind == HeldKind::kDirectory ? !status.is_directory
                                   : !status.is_regular || status.link_count != 1) {
    return false;
  }
  if (!object.FinalPathMatches(expected)) return false;
  const std::optional<platform::SecurityDescriptor> descriptor = object.ReadSecurity();
  return descriptor && platform::IsUserOnlySecurity(*descriptor, uid);
}

}  // namespace kivovpn::client::diagnostics
