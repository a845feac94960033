/*
 * Replaces a portable client folder with a newer package while the client that asked for it steps
 * aside. Until status 0 is written to the ready pipe, the target folder is untouched and refusals
 * are reported through that pipe; by then the new version is unpacked and verified in a staging
 * folder beside the target. After it the applier waits for the client to exit, swaps the folders
 * and starts the client again, going back to the old version if that start fails. Errors from then
 * on reach the user through the notifier or only the exit code.
 */
#include "windows/runner/update/applier/portable_apply.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "windows/runner/common/integrity/authenticode.h"
#include "windows/runner/common/integrity/hex_id.h"
#include "windows/runner/common/integrity/image_checks.h"
#include "windows/runner/common/runtime/install_directory_check.h"
#include "windows/runner/common/update/portable_archive_extraction.h"
#include "windows/runner/common/update/portable_bundle_verification.h"
#include "windows/runner/common/update/portable_target.h"
#include "windows/runner/common/update/portable_update_failures.h"
#include "windows/runner/common/update/staged_tree.h"
#include "windows/runner/common/update/update_trust_checks.h"
#include "windows/runner/platform/core/errno_mapping.h"
#include "windows/runner/platform/core/last_error.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/ipc/process.h"
#include "windows/runner/platform/ipc/process_injection.h"
#include "windows/runner/platform/security/caller_token.h"
#include "windows/runner/update/applier/portable_update_lock.h"
#include "windows/runner/update/applier/ready_status.h"

namespace kivovpn::update {
namespace {

namespace fs = std::filesystem;

constexpr uint32_t kAccessDenied = platform::kErrorAccessDenied;

// A handle value names a descriptor of this process only when it fits one.
std::optional<int> DescriptorOf(uint64_t value) {
  // A plain cast could turn a large value into some other open descriptor: 4294967299 would become
  // 3.
  if (value > static_cast<uint64_t>(std::numeric_limits<int>::max())) return std::nullopt;
  return static_cast<int>(value);
}

bool IsPipe(int descriptor) {
  struct stat status {};
  // A closed or invalid descriptor fails fstat and so counts as no pipe.
  return ::fstat(descriptor, &status) == 0 && S_ISFIFO(status.st_mode);
}

// The client and the applier: one signer, one version, and older than the package. The client's
// signer is the reference signer.
bool CheckIdentities(const fs::path& client_path, const ApplierContext& context,
                     const integrity::RuntimeVersion& offered, std::vector<uint8_t>& signer) {
  const std::optional<fs::path> own_path = context.module_path();
  if (!own_path) return false;
  SignedProgram client;
  SignedProgram applier;
  UpdateFailure failure;
  // Both programs are identified before their signers are compared, so an unidentified one never
  // reaches the comparison.
  if (!IdentifyProgram(client_path, client, failure, context.paths) ||
      !IdentifyProgram(*own_path, applier, failure, context.paths) ||
      !integrity::SignerNameMatches(client.signer, applier.signer)) {
    return false;
  }
  integrity::RuntimeVersion client_version;
  integrity::RuntimeVersion applier_version;
  // For example, client and applier both at 1.4.0 accept an offered 1.4.1, but refuse 1.4.0 or a
  // client at 1.3.9 beside an applier at 1.4.0.
  if (!integrity::ReadFileVersion(client.file, client_version, true) ||
      !integrity::ReadFileVersion(applier.file, applier_version, true) ||
      !(client_version == applier_version) || !IsOlderVersion(client_version, offered)) {
    return false;
  }
  // Handed out only once every check has passed; the caller verifies the new bundle against it.
  signer = std::move(client.signer);
  return true;
}

}  // namespace

// Opens the folder and then the program relative to the held parent, so what is started comes from
// that very directory even if its path is renamed meanwhile. The path read back serves only for
// argv[0] and the working directory.
uint32_t RelaunchClient(const platform::HeldFile& parent, const std::string& name) {
  const platform::HeldFile folder =
      platform::HeldFile::OpenIn(parent, name, platform::HeldKind::kDirectory);
  if (!folder.IsOpen()) return platform::GetLastError();
  const std::string program_name(runtime::kClientProgramName);
  const platform::HeldFile program =
      platform::HeldFile::OpenIn(folder, program_name, platform::HeldKind::kRegularFile);
  const std::optional<std::string> parent_path = parent.FinalPath();
  if (!program.IsOpen() || !parent_path) return platform::GetLastError();
  const fs::path folder_path = fs::path(*parent_path) / name;
  const std::vector<std::string> argv = {(folder_path / program_name).native()};
  uint32_t error = platform::kErrorSuccess;
  if (!platform::StartWithInheritedHandles(program.Handle(), argv, {}, folder_path, error)) {
    // A failed start that left no error code must still not return 0, which callers take as
    // success.
    return error != platform::kErrorSuccess ? error : platform::kErrorGenFailure;
  }
  return platform::kErrorSuccess;
}

// The order matters: the pipe comes first because refusals need it, and the checks and the lock
// come before anything is created on disk. Returns 0 only when the new client was started.
uint32_t ApplyPortableUpdate(const UpdaterArguments& arguments, const ApplierContext& context) {
  // Both descriptors are this run's from here on, closed on every path.
  const std::optional<int> ready_descriptor = DescriptorOf(arguments.ready_handle);
  const std::optional<int> parent_descriptor = DescriptorOf(arguments.parent_handle);
  // A value that fits no descriptor becomes -1, which the validity checks below refuse.
  platform::UniqueHandle ready(ready_descriptor.value_or(-1));
  platform::UniqueHandle parent_handle(parent_descriptor.value_or(-1));
  // Nothing can be told through a descriptor that is not the client's pipe.
  if (!ready.IsValid() || !IsPipe(ready.Get())) return kAccessDenied;
  // Tells the waiting client the same code the process exits with. Only for use before status 0 is
  // sent, since the pipe is closed right after that.
  const auto refuse = [&](uint32_t code) {
    WriteReadyStatus(ready.Get(), code);
    return code;
  };

  // Preconditions.
  if (!context.is_native_x64() || context.is_elevated()) return refuse(kAccessDenied);
  if (!parent_handle.IsValid()) return refuse(kAccessDenied);
  uint32_t error = platform::kErrorSuccess;
  // Ownership of the descriptor moves into the process reference, which is used again below for
  // the image check and the wait for exit.
  const std::unique_ptr<platform::ProcessRef> parent =
      platform::ProcessRef::FromHandle(std::move(parent_handle), error);
  if (!parent || !parent->IsAlive()) return refuse(kAccessDenied);
  const fs::path target(arguments.target);
  const fs::path source(arguments.source);
  const std::optional<fs::path> own_path = context.module_path();
  // A target such as "/apps/client/" is refused, as its last path component is empty and the swap
  // needs a folder name. The package must lie in the applier's own folder under the fixed name.
  if (!target.is_absolute() || target.filename().empty() || !CheckPortableTarget(target) ||
      !own_path || source.parent_path() != own_path->parent_path() ||
      source.filename().native() != kPortablePackageName) {
    return refuse(kAccessDenied);
  }
  const std::optional<uint64_t> target_hash = PortableTargetHash(arguments.target);
  if (!target_hash) return refuse(kAccessDenied);

  // The client that started us is the one of this portable folder. A client that hides its
  // program from its own account (it is not dumpable) shows it to root alone: run as that
  // account, this program takes it as the account's own, as the image never kept another of the
  // account's processes out (it can start the client itself).
  const fs::path client_path = target / runtime::kClientProgramName;
  const std::optional<fs::path> image = parent->ImagePath();
  if (image ? *image != client_path : !platform::IsShieldedProcessOfCaller(*parent)) {
    return refuse(kAccessDenied);
  }

  // Held until this function returns, so it also covers the swap, a rollback and the relaunch.
  platform::UniqueHandle lock;
  const uint32_t uid = platform::CallerToken::OfProcess().uid();
  if (TakePortableUpdateLock(context.paths.SessionRun(uid), PortableUpdateLockName(*target_hash),
                             lock) != 0) {
    return refuse(platform::kErrorBusy);
  }

  // Every move below is relative to this descriptor: the folder stays the one checked.
  const platform::HeldFile folder =
      platform::HeldFile::Open(target.parent_path(), platform::HeldKind::kDirectory);
  if (!folder.IsOpen()) return refuse(kAccessDenied);

  std::vector<uint8_t> signer;
  if (!CheckIdentities(client_path, context, arguments.version, signer)) {
    return refuse(kAccessDenied);
  }

  // One random id names both the staging and the backup folder, so the two belong visibly to the
  // same run.
  const std::string id = integrity::NewRandomHexId();
  if (id.empty()) return refuse(platform::kErrorGenFailure);
  PortableSwap swap;
  swap.parent = &folder;
  swap.target = target.filename().native();
  swap.staging = std::string(kStagingPrefix) + id;
  swap.backup = std::string(kBackupPrefix) + id;
  swap.steps = context.swap_steps;
  swap.clock = context.clock;
  swap.sleeper = context.sleeper;
  // Extraction, verification and cleanup use this full path, while the folder itself is made
  // relative to the held parent.
  const fs::path staging_path = target.parent_path() / swap.staging;

  // mkdirat fails when the name exists, so extraction starts in a new, empty folder that only this
  // account can enter. Nothing has to be removed when it fails.
  if (::mkdirat(folder.Handle(), swap.staging.c_str(), 0700) != 0) {
    return refuse(platform::Win32FromErrno(errno));
  }
  {
    // The scope closes the package before the wait for the client. Verification runs only after a
    // complete extraction, and all three steps report into one failure record, which alone decides
    // below.
    integrity::OpenedFile package;
    UpdateFailure failure;
    if (!integrity::OpenRegularFile(package, source, true)) {
      failure.Set(kCodeArchiveInvalid, kStagePortableArchive, platform::GetLastError());
    } else if (ExtractPortableArchive(package.file(), arguments.sha256, staging_path, &failure)) {
      VerifyPortableBundle(staging_path, arguments.version, signer, &failure, context.paths);
    }
    if (!failure.ok()) {
      RemoveStagingTree(staging_path);
      return refuse(failure.windows_error != 0 ? failure.windows_error
                                               : platform::kErrorInvalidData);
    }
  }

  // This status lets the client exit, so it is sent only when the new version is ready to swap in.
  // If the write fails, the client was not told, and the update is given up with the target
  // untouched.
  if (!WriteReadyStatus(ready.Get(), 0)) {
    RemoveStagingTree(staging_path);
    return platform::kErrorBrokenPipe;
  }
  ready.Reset();

  // The swap must not start while the client still runs from the target. On a timeout nothing has
  // been moved yet, so dropping the staging folder is enough.
  if (!parent->Wait(context.client_exit_limit_ms)) {
    RemoveStagingTree(staging_path);
    return platform::kErrorTimeout;
  }

  const auto relaunch = [&](const std::string& name) {
    return context.relaunch ? context.relaunch(folder, name) : RelaunchClient(folder, name);
  };
  UpdateFailure failure;
  // True from the start because the staging folder now holds the verified new version. The swap
  // and the restore are both handed this flag, and the final cleanup relies on it.
  bool staging_holds_new = true;
  uint32_t result = platform::kErrorSuccess;
  if (ReplaceWithRollback(swap, failure, staging_holds_new)) {
    result = relaunch(swap.target);
    if (result != platform::kErrorSuccess) {
      // The old client is started only if its folder was put back. That second start does not
      // change the result, so the user and the exit code get the error of the failed new client.
      if (RestoreOldVersion(swap, staging_holds_new)) relaunch(swap.target);
      context.notifier->Show(kSwapFailureTitle, SwapFailureText(result));
    }
  } else {
    result = failure.windows_error != 0 ? failure.windows_error : platform::kErrorWriteFault;
    // A failure in the rollback stage means the old version may not be back under the target name,
    // so nothing is started from there.
    if (failure.stage != kStagePortableRollback) relaunch(swap.target);
    context.notifier->Show(kSwapFailureTitle, SwapFailureText(result));
  }
  // Only a folder known to hold the unused new version is removed, never a copy of the old one.
  if (staging_holds_new) RemoveStagingTree(staging_path);
  ::unlink(source.c_str());
  // Still an error when the old version was restored and runs again: 0 stands for the new version
  // alone.
  return result;
}

}  // namespace kivovpn::update
