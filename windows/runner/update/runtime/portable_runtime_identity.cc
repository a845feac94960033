/*
 * Ties the launcher, its client and the service program to one release, and then does the same for
 * the staged copy. CheckLauncherIdentity fills a LauncherIdentity with open files and the
 * launcher's manifest; StageVerifiedRuntime takes that identity, copies the files and compares the
 * result with it. The version in the manifest is the common measure for both, so the first call
 * must have succeeded before the second.
 */
#include "windows/runner/update/runtime/portable_runtime_identity.h"

#include "windows/runner/common/integrity/same_version_and_signer.h"
#include "windows/runner/common/runtime/install_directory_check.h"
#include "windows/runner/common/runtime/runtime_folder_verification.h"
#include "windows/runner/common/runtime/runtime_manifest_resource.h"
#include "windows/runner/platform/core/win32_error.h"

namespace kivovpn::runtime_launcher {
namespace {

// A step can fail without setting a code. Passing its 0 on would tell the caller that the check
// had succeeded.
uint32_t CodeOr5(uint32_t code) {
  return code != platform::kErrorSuccess ? code : platform::kErrorAccessDenied;
}

}  // namespace

uint32_t CheckLauncherIdentity(const std::filesystem::path& launcher,
                               const std::filesystem::path& client,
                               const platform::SystemPaths& paths, LauncherIdentity& identity) {
  // The files are opened into `identity` before anything is compared, so later steps work on these
  // open files. After a failure `identity` may be partly filled.
  if (!integrity::OpenRegularFile(identity.launcher, launcher, /*lock_folders=*/true) ||
      !integrity::OpenRegularFile(identity.client, client, /*lock_folders=*/true)) {
    return platform::kErrorAccessDenied;
  }
  uint32_t code = platform::kErrorSuccess;
  if (!runtime::LoadRuntimeManifestResource(identity.launcher, &identity.manifest, &code)) {
    return CodeOr5(code);
  }
  const integrity::RuntimeVersion& version = identity.manifest.version;
  if (!integrity::SameVersionAndSigner(identity.launcher, identity.client, version, &code, paths)) {
    return CodeOr5(code);
  }
  // The service is looked for beside the launcher, so its path needs no argument from the caller.
  const std::filesystem::path service =
      launcher.parent_path() / std::string(runtime::kServiceProgramName);
  if (!integrity::OpenRegularFile(identity.service, service, /*lock_folders=*/true)) {
    return platform::kErrorAccessDenied;
  }
  if (!integrity::SameVersionAndSigner(identity.launcher, identity.service, version, &code,
                                       paths)) {
    return CodeOr5(code);
  }
  return platform::kErrorSuccess;
}

uint32_t StageVerifiedRuntime(const LauncherIdentity& identity,
                              const runtime::StagingContext& context,
                              std::filesystem::path& runtime_folder,
                              integrity::OpenedFile& staged_service) {
  uint32_t code = platform::kErrorSuccess;
  std::filesystem::path staged;
  if (!runtime::StageRuntimeFiles(identity.launcher.path().parent_path(), identity.manifest,
                                  context, &staged, &code)) {
    return CodeOr5(code);
  }
  // Opened before it is checked, so the caller receives the same open file that passed the
  // comparison.
  if (!integrity::OpenRegularFile(staged_service,
                                  staged / std::string(runtime::kServiceProgramName),
                                  /*lock_folders=*/false)) {
    return platform::kErrorAccessDenied;
  }
  if (!integrity::SameVersionAndSigner(identity.launcher, staged_service, identity.manifest.version,
                                       &code, context.paths) ||
      !runtime::VerifyRuntimeTree(staged, identity.manifest, context.paths, &code)) {
    return CodeOr5(code);
  }
  // Set after the last check, so a failure leaves the caller's folder untouched, although
  // `staged_service` may already be open.
  runtime_folder = staged;
  return platform::kErrorSuccess;
}

}  // namespace kivovpn::runtime_launcher
