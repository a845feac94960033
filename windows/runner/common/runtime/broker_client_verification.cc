/*
 * Decides whether a broker may serve the client process that it was started for. Both checks start
 * from the client's process and this executable's own path, end in the install-location check, and
 * leave what they opened in the caller's BrokerClientVerification. The portable check also
 * compares version and signer across three programs and verifies the runtime folder against the
 * launcher's manifest.
 */
#include "windows/runner/common/runtime/broker_client_verification.h"

#include <filesystem>
#include <optional>
#include <string>

#include "windows/runner/common/integrity/same_version_and_signer.h"
#include "windows/runner/common/runtime/runtime_folder_verification.h"
#include "windows/runner/common/runtime/runtime_manifest.h"
#include "windows/runner/common/runtime/runtime_manifest_resource.h"
#include "windows/runner/common/runtime/sibling_programs.h"
#include "windows/runner/platform/core/module_path.h"
#include "windows/runner/platform/core/win32_error.h"

namespace kivovpn::runtime {
namespace {

namespace fs = std::filesystem;

// The file is stored even when the open fails, so a true result is what tells the caller that the
// newest element is usable.
bool OpenHeld(BrokerClientVerification& held, const fs::path& path) {
  integrity::OpenedFile file;
  const bool opened = integrity::OpenRegularFile(file, path, /*lock_folders=*/true);
  held.files.push_back(std::move(file));
  return opened;
}

}  // namespace

bool VerifyPrivilegedBrokerClient(const platform::ProcessRef& client,
                                  const platform::SystemPaths& paths,
                                  BrokerClientVerification& held) {
  if (!IsSiblingProgram(client, kClientProgramName)) return false;
  if (!BothProgramsUnsigned(paths)) return false;
  const std::optional<fs::path> own = platform::TryGetModulePath();
  return own && CheckInstallDirectory(held.install, *own, /*require_service=*/true,
                                      /*require_client=*/true);
}

bool VerifyPortableBrokerClient(const platform::ProcessRef& client,
                                const platform::SystemPaths& paths, BrokerClientVerification& held,
                                std::filesystem::path& client_image) {
  const std::optional<fs::path> own = platform::TryGetModulePath();
  if (!own) return false;
  const std::optional<fs::path> image = client.ImagePath();
  if (!image || image->filename() != kClientProgramName) return false;

  const fs::path launcher = image->parent_path() / kRuntimeLauncherProgramName;
  // The order fixes the indexes read below, so held.files must be empty on entry. The references
  // are taken only after the last push_back, which may move the elements.
  if (!OpenHeld(held, *image) || !OpenHeld(held, launcher) || !OpenHeld(held, *own)) return false;
  const integrity::OpenedFile& client_file = held.files[0];
  const integrity::OpenedFile& launcher_file = held.files[1];
  const integrity::OpenedFile& own_file = held.files[2];

  RuntimeManifest manifest;
  // From the held launcher: its folder is the user's, who could swap the file after the hold.
  if (!LoadRuntimeManifestResource(launcher_file, &manifest)) return false;
  // The client is compared with the launcher and then with this executable, both times at the
  // manifest's version, which ties the three together.
  if (!integrity::SameVersionAndSigner(client_file, launcher_file, manifest.version, nullptr,
                                       paths) ||
      !integrity::SameVersionAndSigner(client_file, own_file, manifest.version, nullptr, paths)) {
    return false;
  }
  if (!VerifyRuntimeTree(own->parent_path(), manifest, paths)) return false;
  // VerifyRuntimeTree has closed its own files and folders by now; this check opens the folder
  // again and keeps it held. The client is not required here because it runs from its own folder.
  if (!CheckInstallDirectory(held.install, *own, /*require_service=*/true,
                             /*require_client=*/false)) {
    return false;
  }
  // Set only once everything has passed, so a refusal leaves the caller's path untouched.
  client_image = *image;
  return true;
}

}  // namespace kivovpn::runtime
