/*
 * Runs the install job as a chain of refusals that ends in one of two hand-offs. InstallUpdateJob
 * first settles whether an update with the caller's token is prepared and fits this installation,
 * then takes the signer of the running program as the reference for everything checked after it. A
 * portable package goes through InstallPortableUpdate, which starts a copied applier and polls a
 * pipe for its status; an installer package goes through the launcher, and the applier's exit code
 * decides. Failures travel as values, an empty one meaning success, and `prepared` is released
 * only on success.
 */
#include "windows/runner/client/update/install_update_job.h"

#include <array>
#include <utility>

#include "windows/runner/common/integrity/authenticode.h"
#include "windows/runner/common/integrity/file_hash.h"
#include "windows/runner/common/integrity/image_checks.h"
#include "windows/runner/common/runtime/install_directory_check.h"
#include "windows/runner/common/runtime_lock/maintenance_flag.h"
#include "windows/runner/common/update/portable_target.h"
#include "windows/runner/common/update/portable_update_failures.h"
#include "windows/runner/common/update/update_applier_copy.h"
#include "windows/runner/common/update/update_trust_checks.h"
#include "windows/runner/platform/core/last_error.h"
#include "windows/runner/platform/core/little_endian.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/files/folder_entries.h"
#include "windows/runner/platform/ipc/anonymous_pipe.h"
#include "windows/runner/platform/ipc/process.h"

namespace kivovpn::client {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kCodeInstallFailed = "update_install_failed";
constexpr std::string_view kCodeVerificationFailed = "update_verification_failed";
constexpr std::string_view kCodeCancelled = "update_cancelled";
constexpr std::string_view kStageReady = "portable_ready";
constexpr std::string_view kStageLaunch = "portable_launch";

// `error` carries a system error or a status reported by the applier, and `trust_status` the
// result of a signature check; both stay 0 for a rule that was simply not met.
update::UpdateFailure Failure(std::string_view code, std::string_view stage, uint32_t error = 0,
                              int32_t trust_status = 0) {
  return update::UpdateFailure{std::string(code), std::string(stage), error, 0, trust_status};
}

// Also wraps the empty failure that InstallPortableUpdate returns on success, so the result then
// counts as a success in spite of the name.
UpdateJobResult Failed(update::UpdateFailure failure) {
  UpdateJobResult result;
  result.failure = std::move(failure);
  return result;
}

// Opens a copy of the applier and proves it: an x64 program signed by the reference signer.
update::UpdateFailure VerifyApplier(const fs::path& path, bool lock_folders,
                                    std::span<const uint8_t> reference_signer,
                                    std::string_view stage_open,
                                    std::string_view stage_architecture,
                                    std::string_view stage_signature,
                                    std::string_view stage_publisher,
                                    const UpdateJobContext& context, integrity::OpenedFile& file) {
  // The caller keeps `file` open after the return, so what it starts or copies afterwards is the
  // file examined here. The stages are parameters because the installed applier reports each step
  // separately, while the portable copy reports all four under one stage.
  if (!integrity::OpenRegularFile(file, path, lock_folders)) {
    return Failure(kCodeVerificationFailed, stage_open);
  }
  if (!integrity::IsX64Image(file.file())) {
    return Failure(kCodeVerificationFailed, stage_architecture);
  }
  std::vector<uint8_t> signer;
  uint32_t status = 0;
  // Fills `signer`, which the name comparison below needs, so the chain has to be verified first.
  // A valid chain alone is not enough: a program properly signed by somebody else passes here and
  // is refused by the next check.
  if (!integrity::VerifyAuthenticodeChain(file, signer, &status, true, context.paths)) {
    return Failure(kCodeVerificationFailed, stage_signature, 0, static_cast<int32_t>(status));
  }
  if (!integrity::SignerNameMatches(signer, reference_signer)) {
    return Failure(kCodeVerificationFailed, stage_publisher);
  }
  return {};
}

// Waits for the ready status, the applier's end, the deadline or the channel's stop.
update::UpdateFailure AwaitReadyStatus(const platform::UniqueHandle& ready,
                                       const platform::ProcessRef& applier,
                                       const std::atomic<bool>& stopping,
                                       const UpdateJobContext& context) {
  // One deadline covers the whole wait; it is not extended by the polls.
  const uint64_t deadline = context.clock->NowMs() + kInstallWaitMs;
  bool ended = false;
  for (;;) {
    size_t waiting = 0;
    if (const uint32_t error = platform::PeekPipe(ready, waiting)) {
      return Failure(kCodeInstallFailed, kStageReady, error);
    }
    // The status is one four-byte number. With three bytes waiting nothing is read and the loop
    // goes round again, so the read below is made only once the whole number is there.
    if (waiting >= 4) {
      std::array<uint8_t, 4> bytes{};
      size_t got = 0;
      const uint32_t error = platform::ReadPipe(ready, bytes, got);
      if (error != platform::kErrorSuccess || got != bytes.size()) {
        // A short read that reports no error is given the end-of-file error, so the failure does
        // not carry 0.
        return Failure(kCodeInstallFailed, kStageReady,
                       error != platform::kErrorSuccess ? error : platform::kErrorHandleEof);
      }
      // Little-endian: the bytes 05 00 00 00 give 5, which is reported as the error of the
      // failure; four zero bytes mean the applier is ready.
      const uint32_t status = platform::LoadLe32(bytes, 0);
      if (status != 0) return Failure(kCodeInstallFailed, kStageReady, status);
      return {};
    }
    // The pipe was looked at once more after the applier ended: a status written just before
    // its end still counts.
    if (ended) return Failure(kCodeInstallFailed, kStageReady, platform::kErrorProcessAborted);
    // Looked at after the pipe, so a ready status that has already arrived wins over a stop or an
    // expired deadline.
    if (stopping.load()) return Failure(kCodeCancelled, kStageReady, platform::kErrorTimeout);
    if (context.clock->NowMs() >= deadline) {
      return Failure(kCodeInstallFailed, kStageReady, platform::kErrorTimeout);
    }
    // Serves as the pause between two looks at the pipe as well as the test for the applier's end,
    // so a stop is noticed after about one poll interval at the latest.
    ended = applier.Wait(kReadyPollMs);
  }
}

}  // namespace

// The list leaves out the program itself, which the launcher is given separately; the portable
// start below puts it first in its own list.
std::vector<std::string> InstallerApplierArguments(const StagedUpdate& staged) {
  return {"--apply",       "--source",  staged.package().path().native(),          "--sha256",
          staged.sha256(), "--version", integrity::FormatVersion(staged.version())};
}

update::UpdateFailure InstallPortableUpdate(const fs::path& program_folder,
                                            const integrity::OpenedFile& installed_applier,
                                            std::span<const uint8_t> reference_signer,
                                            std::unique_ptr<PreparedUpdate>& prepared,
                                            const std::atomic<bool>& stopping,
                                            const UpdateJobContext& context) {
  // Relies on the caller having established the type, as InstallUpdateJob does with its
  // dynamic_cast. The reference dies with `prepared`, so nothing may use it after the reset at the
  // end.
  auto& staged = static_cast<StagedUpdate&>(*prepared);
  if (!update::CheckPortableTarget(program_folder)) {
    return Failure(update::kCodePortableTargetInvalid, "portable_target");
  }
  // The package was verified when it was prepared, but an install may follow much later, so its
  // content is compared with the digest once more.
  if (!integrity::HashFileSha256(staged.package().file(), staged.sha256())) {
    return Failure(update::kCodeHashMismatch, update::kStagePortableHash);
  }
  const fs::path copy_path = staged.staging().path() / update::kUpdateApplierName;
  update::UpdateFailure failure;
  if (!update::CopyUpdateApplier(installed_applier, copy_path, &failure)) return failure;

  integrity::OpenedFile copy;
  // The copy is verified in its own right, since the check of the installed applier says nothing
  // about the bytes that arrived in the staging folder.
  failure = VerifyApplier(copy_path, true, reference_signer, "portable_helper_signature",
                          "portable_helper_signature", "portable_helper_signature",
                          "portable_helper_signature", context, copy);
  std::unique_ptr<platform::ProcessRef> applier;
  platform::UniqueHandle ready_read;
  if (failure.ok()) {
    platform::UniqueHandle ready_write;
    uint32_t error = platform::CreateAnonymousPipe(ready_read, ready_write);
    platform::UniqueHandle own_process;
    // Each step runs only if the one before it succeeded, so `error` still holds the first failure
    // when the missing applier is reported below.
    if (error == platform::kErrorSuccess) own_process = platform::OpenOwnProcessHandle(error);
    if (error == platform::kErrorSuccess) {
      // The handle numbers are passed as decimal text, "4" for this process and "3" for the pipe.
      // They have to agree with the numbers in `inherited`, or the applier would use the wrong
      // handle.
      const std::vector<std::string> argv = {
          copy_path.native(), "--apply-portable",
          "--source",         staged.package().path().native(),
          "--sha256",         staged.sha256(),
          "--version",        integrity::FormatVersion(staged.version()),
          "--target",         program_folder.native(),
          "--parent-handle",  std::to_string(kParentHandleNumber),
          "--ready-handle",   std::to_string(kReadyHandleNumber)};
      const std::array<platform::InheritedHandle, 2> inherited = {
          platform::InheritedHandle{ready_write.Get(), kReadyHandleNumber},
          platform::InheritedHandle{own_process.Get(), kParentHandleNumber}};
      // The start is given the open handle of the file just verified; its path goes along as the
      // first argument.
      applier = platform::StartWithInheritedHandles(copy.file().Handle(), argv, inherited,
                                                    staged.staging().path(), error);
    }
    // Our ends of the handed-on pair close with this block: the pipe then ends with the applier.
    if (!applier) failure = Failure(kCodeInstallFailed, kStageLaunch, error);
  }
  // `applier` is set whenever the failure is still empty here, because a start that yields none
  // records a failure above.
  if (failure.ok()) failure = AwaitReadyStatus(ready_read, *applier, stopping, context);
  // Closed before the removal below, since Windows can refuse to delete a file that is still held
  // open.
  copy.Close();
  if (!failure.ok()) {
    platform::RemoveFileIn(staged.staging().held().back(), update::kUpdateApplierName);
    return failure;
  }
  // Must come before the reset: releasing the prepared update removes its staging folder unless it
  // is marked to be kept, and the applier is running from there.
  staged.staging().set_keep(true);
  prepared.reset();
  return {};
}

// `stopping` is polled while a portable applier gets ready; `stop` is a handle the launcher can
// wait on. Both belong to the same wish to end, but each reaches a different branch.
UpdateJobResult InstallUpdateJob(const UpdateJob& job, std::unique_ptr<PreparedUpdate>& prepared,
                                 const std::atomic<bool>& stopping, platform::WaitHandle stop,
                                 const UpdateJobContext& context) {
  if (!context.is_native_x64()) return Failed(Failure("update_unsupported", "environment"));
  const InstallationMode mode = context.installation_mode();
  if (mode == InstallationMode::kUnavailable) {
    return Failed(Failure("update_environment_unavailable", "environment"));
  }
  // The cast gives null when nothing is prepared as well as when something of another type is, and
  // both are answered like a wrong token. `first_argument` is the token here.
  auto* staged = dynamic_cast<StagedUpdate*>(prepared.get());
  if (staged == nullptr || staged->token() != job.first_argument) {
    return Failed(Failure("update_not_prepared", "environment"));
  }
  // Compares two yes-or-no answers: a portable package in an installed program gives true against
  // false and is refused, as is an installer package in a portable one.
  if ((staged->kind() == PackageKind::kPortable) != (mode == InstallationMode::kPortable)) {
    return Failed(Failure("update_package_mode_mismatch", "environment"));
  }
  if (runtime_lock::IsMaintenanceInProgress(context.paths)) {
    return Failed(Failure("maintenance_in_progress", "environment"));
  }
  const fs::path program_path = context.program_path().value_or("");
  const fs::path program_folder = program_path.parent_path();
  // Held until the job ends.
  runtime::InstallDirectoryCheck installation;
  // Applies to an installed program only; the folder of a portable one is checked by
  // InstallPortableUpdate instead.
  if (mode == InstallationMode::kInstalled &&
      !runtime::CheckInstallDirectory(installation, program_folder / runtime::kServiceProgramName,
                                      true, true)) {
    return Failed(Failure("update_installation_unprotected", "installation_security"));
  }
  update::SignedProgram program;
  update::UpdateFailure failure;
  // Supplies `program.signer`, against which the applier and the package are measured, so it must
  // precede both.
  if (!update::IdentifyProgram(program_path, program, failure, context.paths))
    return Failed(failure);
  integrity::OpenedFile applier_file;
  failure = VerifyApplier(program_folder / update::kUpdateApplierName, false, program.signer,
                          "helper_open", "helper_architecture", "helper_signature",
                          "helper_publisher", context, applier_file);
  if (!failure.ok()) return Failed(failure);

  if (staged->kind() == PackageKind::kPortable) {
    return Failed(InstallPortableUpdate(program_folder, applier_file, program.signer, prepared,
                                        stopping, context));
  }
  // Repeats the check made at preparation, now against the digest and version kept in the staged
  // update rather than values from this call.
  if (!update::VerifyUpdatePackage(staged->package(), staged->sha256(), staged->version(),
                                   program.signer, &failure, context.paths)) {
    return Failed(failure);
  }
  uint32_t error = 0;
  const std::unique_ptr<platform::ProcessRef> applier = context.launcher->Launch(
      program_folder / update::kUpdateApplierName, InstallerApplierArguments(*staged), stop, error);
  if (!applier) {
    return Failed(Failure(error == platform::kErrorCancelled ? kCodeCancelled : kCodeInstallFailed,
                          "install_launch", error));
  }
  // Not cut short by the channel's stop: the installer may already be starting.
  const uint64_t deadline = context.clock->NowMs() + kInstallWaitMs;
  while (!applier->Wait(kReadyPollMs)) {
    if (context.clock->NowMs() >= deadline) {
      return Failed(Failure(kCodeInstallFailed, "install_wait", platform::kErrorTimeout));
    }
  }
  // Without an exit code the thread's last error stands in for it, so it has to be read before
  // another system call can replace it.
  const std::optional<uint32_t> exit_code = applier->ExitCode();
  const uint32_t code = exit_code ? *exit_code : platform::GetLastError();
  if (code != 0) return Failed(Failure(kCodeInstallFailed, "install_exit", code));
  // The applier has ended and no longer needs the package, so the staging folder may go with the
  // prepared update, unlike in the portable branch.
  prepared.reset();
  return {};
}

}  // namespace kivovpn::client
