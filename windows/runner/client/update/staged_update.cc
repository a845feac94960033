#include "windows/runner/client/update/staged_update.h"

#include "windows/runner/common/update/staged_tree.h"
#include "windows/runner/common/update/update_applier_copy.h"
#include "windows/runner/platform/files/folder_entries.h"

namespace kivovpn::client {

std::string_view StagedUpdate::PackageName() const {
  return kind_ == PackageKind::kPortable ? kPortablePackageName : update::kInstallerPackageName;
}

StagedUpdate::~StagedUpdate() {
  package_.Close();
  if (kind_ == PackageKind::kPortable && !staging_.path().empty() && !staging_.held().empty() &&
      staging_.held().back().FinalPathMatches(staging_.path())) {
    update::RemoveStagingTree(staging_.path() / kPortableBundleFolderName);
    const platform::HeldFile& folder = staging_.held().back();
    platform::RemoveFileIn(folder, kPortablePackageName);
    // A kept folder holds the applier that runs from it: this system would let it be deleted.
    if (!staging_.keep()) platform::RemoveFileIn(folder, update::kUpdateApplierName);
  }
  staging_.Release();
}

}  // namespace kivovpn::client
