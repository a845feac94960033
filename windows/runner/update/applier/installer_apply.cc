#include "windows/runner/update/applier/installer_apply.h"

#include <fcntl.h>

#include <string>
#include <vector>

#include "windows/runner/common/integrity/image_checks.h"
#include "windows/runner/common/integrity/opened_file.h"
#include "windows/runner/common/runtime/install_directory_check.h"
#include "windows/runner/common/update/update_applier_copy.h"
#include "windows/runner/common/update/update_staging.h"
#include "windows/runner/common/update/update_trust_checks.h"
#include "windows/runner/platform/core/last_error.h"
#include "windows/runner/platform/core/unique_handle.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/ipc/process.h"

namespace kivovpn::update {
namespace {

namespace fs = std::filesystem;

// The location checks: the applier beside a protected installation's service and client, under
// its own name, and a signed client older than the package. The signer is the reference signer.
bool CheckInstallation(const ApplierContext& context, const integrity::RuntimeVersion& offered,
                       std::vector<uint8_t>& signer) {
  const std::optional<fs::path> own_path = context.module_path();
  if (!own_path || own_path->filename().native() != kUpdateApplierName) return false;
  const fs::path folder = own_path->parent_path();
  {
    // Its descriptors are closed as soon as the check is over.
    runtime::InstallDirectoryCheck check;
    if (!runtime::CheckInstallDirectory(check, folder / runtime::kServiceProgramName, true, true)) {
      return false;
    }
  }
  SignedProgram client;
  UpdateFailure failure;
  if (!IdentifyProgram(folder / runtime::kClientProgramName, client, failure, context.paths)) {
    return false;
  }
  integrity::RuntimeVersion installed;
  if (!integrity::ReadFileVersion(client.file, installed, true)) return false;
  if (!IsOlderVersion(installed, offered)) return false;
  signer = std::move(client.signer);
  return true;
}

bool OpenAndVerify(integrity::OpenedFile& file, const fs::path& path,
                   const UpdaterArguments& arguments, const std::vector<uint8_t>& signer,
                   const ApplierContext& context) {
  return integrity::OpenRegularFile(file, path, false) &&
         VerifyUpdatePackage(file, arguments.sha256, arguments.version, signer, nullptr,
                             context.paths);
}

}  // namespace

uint32_t ApplyInstallerUpdate(const UpdaterArguments& arguments, const ApplierContext& context) {
  if (!context.is_native_x64()) return platform::kErrorBadExeFormat;
  if (!context.is_elevated()) return platform::kErrorElevationRequired;
  if (context.installation_mode() != client::InstallationMode::kInstalled) {
    return platform::kErrorAccessDenied;
  }
  const uint64_t start = context.clock->NowMs();

  std::vector<uint8_t> signer;
  if (!CheckInstallation(context, arguments.version, signer)) return platform::kErrorAccessDenied;

  integrity::OpenedFile package;
  if (!OpenAndVerify(package, arguments.source, arguments, signer, context)) {
    return platform::kErrorInvalidData;
  }

  // Released on every path; unless kept, the copy and the folder go with it.
  UpdateStagingFolder staging;
  UpdateStagingContext staging_context;
  staging_context.paths = context.paths;
  if (!CreateUpdateStaging(staging, StagingScope::kMachine, staging_context)) {
    return platform::kErrorAccessDenied;
  }
  const std::string name(kInstallerPackageName);
  {
    // Made new in the held folder, never through a link; only root may run or read it.
    platform::UniqueHandle copy(::openat(staging.held().back().Handle(), name.c_str(),
                                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                         0700));
    if (!copy.IsValid()) return platform::kErrorWriteFault;
    if (CopyHelperFile(package.file(), copy) != platform::kErrorSuccess) {
      return platform::kErrorWriteFault;
    }
  }

  // The started file is the verified one, whatever happens to the source meanwhile.
  const fs::path staged_path = staging.path() / name;
  integrity::OpenedFile staged;
  if (!OpenAndVerify(staged, staged_path, arguments, signer, context)) {
    return platform::kErrorInvalidData;
  }
  if (context.clock->NowMs() >= start + kInstallerApplyLimitMs) return platform::kErrorTimeout;

  uint32_t error = platform::kErrorSuccess;
  const std::vector<std::string> argv = {staged_path.native()};
  // Not waited for: the installer outlives the applier.
  if (!platform::StartWithInheritedHandles(staged.file().Handle(), argv, {}, staging.path(),
                                           error)) {
    return error != platform::kErrorSuccess ? error : platform::kErrorGenFailure;
  }
  staging.set_keep(true);
  return platform::kErrorSuccess;
}

}  // namespace kivovpn::update
