/*
 * Decides whether a program file and an installer package may take part in an update, stopping at
 * the first check that fails and recording an error code with a stage name for it. One path opens
 * a program file, proves its signature and hands back the open file with its signer; the other
 * takes a package its caller already holds open and measures it against that signer, a digest and
 * a version. The signer from the first path has to be known before the second can run.
 */
#include "windows/runner/common/update/update_trust_checks.h"

#include "windows/runner/common/integrity/authenticode.h"
#include "windows/runner/common/integrity/file_hash.h"
#include "windows/runner/common/integrity/image_checks.h"
#include "windows/runner/common/update/update_failure_details.h"
#include "windows/runner/platform/core/module_path.h"
#include "windows/runner/platform/core/win32_error.h"

namespace kivovpn::update {

bool IdentifyProgram(const std::filesystem::path& path, SignedProgram& program,
                     UpdateFailure& failure, const platform::SystemPaths& paths) {
  // A reused `program` must not keep the file or signer of an earlier call when a check below
  // fails. The file opened here is not closed again on a later failure, so callers go by the
  // result, not by whether a file is open.
  failure.Reset();
  program.file.Close();
  program.signer.clear();
  if (!integrity::OpenRegularFile(program.file, path, false)) {
    return SetCheckFailure(&failure, "update_application_open_failed", "application_open");
  }
  if (!integrity::IsX64Image(program.file.file())) {
    return SetCheckFailure(&failure, "update_application_architecture_mismatch",
                           "application_architecture");
  }
  // Filled by the chain check; it both selects the error code and travels along in the failure.
  uint32_t status = 0;
  if (!integrity::VerifyAuthenticodeChain(program.file, program.signer, &status, true, paths)) {
    // A program that carries no signature at all is told apart from one whose signature is bad.
    return SetCheckFailure(&failure,
                           status == platform::kTrustENoSignature
                               ? "update_unsigned_application"
                               : "update_application_signature_invalid",
                           "application_signature", status);
  }
  return true;
}

bool IdentifyRunningProgram(SignedProgram& program, UpdateFailure& failure,
                            const platform::SystemPaths& paths) {
  // Without a path IdentifyProgram is not reached, so the branch below does the same clearing
  // itself.
  const auto own_path = platform::TryGetModulePath();
  if (!own_path) {
    failure.Reset();
    program.file.Close();
    program.signer.clear();
    return SetCheckFailure(&failure, "update_application_open_failed", "application_open");
  }
  return IdentifyProgram(*own_path, program, failure, paths);
}

bool VerifyUpdatePackage(const integrity::OpenedFile& package, std::string_view expected_sha256,
                         const integrity::RuntimeVersion& expected,
                         std::span<const uint8_t> reference_signer, UpdateFailure* failure,
                         const platform::SystemPaths& paths) {
  if (failure != nullptr) failure->Reset();
  // The format is checked before anything else is read: a file of another kind is never hashed.
  if (!package.IsOpen() || !integrity::IsX64Image(package.file())) {
    return SetCheckFailure(failure, "update_package_architecture_mismatch", "package_architecture");
  }
  if (!integrity::HashFileSha256(package.file(), expected_sha256)) {
    return SetCheckFailure(failure, "update_hash_mismatch", "package_hash");
  }
  // Comes out of the chain check, so the signer can be compared only after that check has passed.
  std::vector<uint8_t> package_signer;
  uint32_t status = 0;
  if (!integrity::VerifyAuthenticodeChain(package, package_signer, &status, true, paths)) {
    return SetCheckFailure(failure, "update_signature_invalid", "package_signature", status);
  }
  if (!integrity::SignerNameMatches(package_signer, reference_signer)) {
    return SetCheckFailure(failure, "update_publisher_mismatch", "package_publisher");
  }
  integrity::RuntimeVersion version;
  // Only equality passes: a package newer than expected is refused like an older one, and an
  // unreadable version gives the same code.
  if (!integrity::ReadFileVersion(package, version, true) || !(version == expected)) {
    return SetCheckFailure(failure, "update_package_version_mismatch", "package_version");
  }
  return true;
}

}  // namespace kivovpn::update
