/*
 * Joins the program folder, the runtime root name and a version-digest name into the one path
 * where a manifest's runtime belongs.
 */
#include "windows/runner/common/runtime/portable_runtime_folder.h"

#include <string>

#include "windows/runner/common/integrity/runtime_version.h"

namespace kivovpn::runtime {

std::filesystem::path GetPortableRuntimeFolder(const RuntimeManifest& manifest,
                                               const platform::SystemPaths& paths) {
  // Validated first, because version and digest become part of a path.
  if (!ValidateRuntimeManifest(manifest)) return {};
  return paths.ProgramFiles() / kRuntimeRootName /
         (integrity::FormatVersion(manifest.version) + "-" + manifest.digest);
}

}  // namespace kivovpn::runtime
