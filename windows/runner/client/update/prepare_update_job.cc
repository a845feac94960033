/*
 * Turns a download request into a prepared update that the install job can later pick up by token.
 * Everything that can be refused without the network comes first: the environment, the package
 * kind and the version step. Only then is a staging folder created, the package downloaded into it
 * and verified against the digest, the target version and the signer of the running program.
 * `prepared` is emptied at the start and filled at the very end, so a failure at any point leaves
 * nothing to install.
 */
#include "windows/runner/client/update/prepare_update_job.h"

#include <tuple>
#include <utility>

#include "windows/runner/client/update/staged_update.h"
#include "windows/runner/common/integrity/hex_id.h"
#include "windows/runner/common/integrity/image_checks.h"
#include "windows/runner/common/update/portable_archive_extraction.h"
#include "windows/runner/common/update/portable_bundle_verification.h"
#include "windows/runner/common/update/portable_target.h"
#include "windows/runner/common/update/portable_update_failures.h"
#include "windows/runner/common/update/update_trust_checks.h"
#include "windows/runner/platform/files/folder_entries.h"

namespace kivovpn::client {
namespace {

UpdateJobResult Failed(std::string_view code, std::string_view stage, uint32_t error = 0) {
  UpdateJobResult result;
  result.failure.Set(code, stage, error);
  return result;
}

UpdateJobResult Failed(update::UpdateFailure failure) {
  UpdateJobResult result;
  result.failure = std::move(failure);
  return result;
}

// Compares major first, then minor, then patch, as numbers: 2.10.0 is newer than 2.9.5 because 10
// exceeds 9. Equal versions give false, so the running version cannot be prepared again.
bool IsNewer(const integrity::RuntimeVersion& target, const integrity::RuntimeVersion& running) {
  return std::tie(target.major, target.minor, target.patch) >
         std::tie(running.major, running.minor, running.patch);
}

// Extracts the portable package into "portable" and proves the bundle.
update::UpdateFailure VerifyPortablePackage(StagedUpdate& staged, std::string_view sha256,
                                            const integrity::RuntimeVersion& target,
                                            std::span<const uint8_t> signer,
                                            const UpdateJobContext& context) {
  update::UpdateFailure failure;
  // The folder is created inside the staging folder that is already held open, and it must be new;
  // any error ends the check before extraction.
  if (const uint32_t error = platform::CreateNewOwnerOnlyFolderIn(staged.staging().held().back(),
                                                                  kPortableBundleFolderName)) {
    failure.Set(update::kCodeStorageFailed, update::kStagePortableExtract, error);
    return failure;
  }
  const std::filesystem::path bundle = staged.staging().path() / kPortableBundleFolderName;
  // The bundle is examined only after a complete extraction. Both calls report through `failure`,
  // which stays empty when both succeed, so the second return value is not needed.
  if (update::ExtractPortableArchive(staged.package().file(), sha256, bundle, &failure)) {
    update::VerifyPortableBundle(bundle, target, signer, &failure, context.paths);
  }
  return failure;
}

}  // namespace

UpdateJobResult PrepareUpdateJob(const UpdateJob& job, std::unique_ptr<PreparedUpdate>& prepared,
                                 const std::atomic<bool>& stopping,
                                 const UpdateJobContext& context) {
  // Done before any check, so even a request that is refused at once discards the earlier update,
  // and its token is then answered as not prepared.
  prepared.reset();
  if (!context.is_native_x64()) return Failed("update_unsupported", "environment");
  const InstallationMode mode = context.installation_mode();
  if (mode == InstallationMode::kUnavailable) {
    return Failed("update_environment_unavailable", "environment");
  }
  // The kind comes from the call alone; the address is never looked at for a file name.
  const PackageKind kind =
      job.package == "portable" ? PackageKind::kPortable : PackageKind::kInstaller;
  // Any package text other than "portable" counts as an installer, so an unknown word is refused
  // in a portable program and treated as an installer package in an installed one.
  if ((kind == PackageKind::kPortable) != (mode == InstallationMode::kPortable)) {
    return Failed("update_package_mode_mismatch", "environment");
  }
  const std::filesystem::path program_path = context.program_path().value_or("");
  // Refuses a folder that could not be updated before anything is downloaded. The install job
  // checks it again, as it may have changed by then.
  if (mode == InstallationMode::kPortable &&
      (program_path.empty() || !update::CheckPortableTarget(program_path.parent_path()))) {
    return Failed(update::kCodePortableTargetInvalid, "portable_target");
  }

  update::SignedProgram program;
  update::UpdateFailure failure;
  // Yields both the open program file, from which the running version is read next, and the signer
  // that the package has to match.
  if (!update::IdentifyProgram(program_path, program, failure, context.paths))
    return Failed(failure);
  integrity::RuntimeVersion running;
  if (!integrity::ReadFileVersion(program.file, running, true)) {
    return Failed("update_version_invalid", "application_version");
  }
  integrity::RuntimeVersion target;
  // `target` is compared only once it has parsed. A malformed version and one that is not newer
  // share the same failure.
  if (!integrity::ParseDottedVersion(job.version, target) || !IsNewer(target, running)) {
    return Failed("update_version_invalid", "target_version");
  }

  // From here on a failure releases `staged`, which removes whatever was staged.
  auto staged = std::make_unique<StagedUpdate>(kind);
  if (!update::CreateUpdateStaging(staged->staging(), update::StagingScope::kUser,
                                   context.staging)) {
    return Failed(update::kCodeStorageFailed, "staging_create");
  }
  // `first_argument` is the download address here, not a token as in the install job. This is the
  // one step that is given `stopping`.
  failure = DownloadUpdatePackage(job.first_argument, staged->staging().held().back(),
                                  staged->PackageName(), stopping, context.download);
  if (!failure.ok()) return Failed(std::move(failure));
  // The file is opened into the staged update itself and stays with it, so the verification below
  // and the later install work on the same opened file.
  if (!integrity::OpenRegularFile(staged->package(),
                                  staged->staging().path() / staged->PackageName(), false)) {
    return Failed(update::kCodeStorageFailed, "package_open");
  }
  if (kind == PackageKind::kPortable) {
    // One branch returns its failure and the other fills it through the pointer; the test below
    // serves both.
    failure = VerifyPortablePackage(*staged, job.sha256, target, program.signer, context);
  } else {
    update::VerifyUpdatePackage(staged->package(), job.sha256, target, program.signer, &failure,
                                context.paths);
  }
  if (!failure.ok()) return Failed(std::move(failure));

  std::string token = integrity::NewRandomHexId();
  // An empty token must not be stored, as an install call with an empty argument would then match
  // it.
  if (token.empty()) return Failed(update::kCodeStorageFailed, "token_create");
  // Comes before the token is moved into the result, which would leave nothing to store.
  staged->Complete(token, job.sha256, target);
  prepared = std::move(staged);
  UpdateJobResult result;
  result.value = codec::TypedValue(std::move(token));
  return result;
}

}  // namespace kivovpn::client
