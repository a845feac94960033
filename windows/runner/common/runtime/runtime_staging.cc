/*
 * Builds the runtime folder of one version from the files of a portable folder. StageRuntimeFiles
 * takes the machine-wide lock, opens and checks the sources, holds the folders down to the runtime
 * root, and then either verifies the version folder it finds or copies the sources into a randomly
 * named staging folder, checks that and renames it into place. It shares the vector `held` with
 * CopyListedFiles: folders are appended as they are taken, addressed by index and kept until
 * staging returns. The caller's path is written only after the last verification.
 */
#include "windows/runner/common/runtime/runtime_staging.h"

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "windows/runner/common/update/update_applier_copy.h"
#include "windows/runner/common/integrity/hex_id.h"
#include "windows/runner/common/integrity/opened_file.h"
#include "windows/runner/common/runtime/install_directory_check.h"
#include "windows/runner/common/runtime/portable_runtime_folder.h"
#include "windows/runner/common/runtime/runtime_folder_verification.h"
#include "windows/runner/platform/core/ascii_case.h"
#include "windows/runner/platform/core/last_error.h"
#include "windows/runner/platform/core/unique_handle.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/files/folder_entries.h"
#include "windows/runner/platform/files/held_file.h"
#include "windows/runner/platform/files/machine_lock.h"

namespace kivovpn::runtime {
namespace {

bool Fail(uint32_t* code, uint32_t error) {
  if (code != nullptr) *code = error;
  platform::SetLastError(error);
  return false;
}

bool Succeed(uint32_t* code) {
  if (code != nullptr) *code = platform::kErrorSuccess;
  platform::SetLastError(platform::kErrorSuccess);
  return true;
}

// Takes the prepare lock, polling it on the injected clock; an abandoned lock is simply free.
uint32_t AcquirePrepareLock(const StagingContext& context, platform::MachineLock& lock) {
  std::unique_ptr<platform::MachineLockNamespace> space;
  uint32_t error = platform::MachineLockNamespace::Open(
      context.paths, platform::kGlobalLockNamespace, /*create=*/true, space);
  if (error != platform::kErrorSuccess) return error;
  error = platform::MachineLock::Open(*space, kPrepareLockName, /*create=*/true, lock);
  if (error != platform::kErrorSuccess) return error;
  // Checked before the first attempt, so a lock that fails the check is never acquired.
  if ((error = lock.CheckTrusted()) != platform::kErrorSuccess) return error;
  const uint64_t deadline = context.clock.NowMs() + kPrepareLockWaitMs;
  for (;;) {
    // Success and every error but kErrorBusy leave the loop at once. The deadline is looked at
    // only after a busy attempt, so the lock is tried at least once even if the clock jumps, and a
    // last time after the final sleep.
    error = lock.TryAcquire();
    if (error != platform::kErrorBusy) return error;
    if (context.clock.NowMs() >= deadline) return platform::kErrorTimeout;
    context.sleeper.SleepMs(kPrepareLockPollMs);
  }
}

// The runtime's one program keeps its execute bits; everything else is data.
platform::OwnerOnlyFileMode ModeOf(std::string_view manifest_path) {
  // The whole relative path is compared, so a file of the same name inside a subfolder is still
  // data.
  return platform::LowerAscii(manifest_path) == kServiceProgramName
             ? platform::OwnerOnlyFileMode::kProgram
             : platform::OwnerOnlyFileMode::kData;
}

// Copies every listed file into the new staging folder, each folder made once and held, each file
// created new and filled from the descriptor that was hashed.
uint32_t CopyListedFiles(const std::filesystem::path& staging, const RuntimeManifest& manifest,
                         const std::vector<integrity::OpenedFile>& sources,
                         std::vector<platform::HeldFile>& held) {
  // Indexes instead of pointers, because `held` grows during the loop and may move its elements.
  std::map<std::string, size_t> folders;  // relative folder → its index in `held`
  folders.emplace("", held.size() - 1);   // the staging folder itself was held last
  for (size_t i = 0; i < manifest.entries.size(); ++i) {
    const std::string& path = manifest.entries[i].path;
    // For "openvpn-dco/win10/ovpn-dco.inf" the loop makes or finds "openvpn-dco", then
    // "openvpn-dco/win10", and parent ends at the latter. A path without a separator skips the
    // loop and goes straight into the staging folder.
    size_t parent = folders.at("");
    for (size_t slash = path.find('/'); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
      const std::string relative = path.substr(0, slash);
      if (const auto it = folders.find(relative); it != folders.end()) {
        parent = it->second;
        continue;
      }
      const std::string name = relative.substr(relative.rfind('/') + 1);
      // Each level is created through its held parent and then held itself before anything is put
      // into it.
      if (const uint32_t error = platform::CreateNewSharedFolderIn(held[parent], name)) {
        return error;
      }
      uint32_t error = platform::kErrorSuccess;
      if (!HoldTrustedDirectory(held, staging / relative, /*ancestor_only=*/false, error)) {
        return error;
      }
      // A successful hold appends one element, so the new folder is the last one.
      parent = held.size() - 1;
      folders.emplace(relative, parent);
    }
    // Without a separator rfind gives npos, and npos + 1 wraps to 0, so the whole path is the
    // name.
    const std::string name = path.substr(path.rfind('/') + 1);
    platform::UniqueHandle file;
    if (const uint32_t error =
            platform::CreateSharedFileIn(held[parent], name, ModeOf(path), file)) {
      return error;
    }
    // Relies on `sources` holding one file for each manifest entry, in the same order.
    uint32_t error = update::CopyHelperFile(sources[i].file(), file);
    // Closing counts as part of the copy, since a write error may show only then; an earlier copy
    // error is kept.
    if (error == platform::kErrorSuccess) error = platform::CloseFile(file);
    if (error != platform::kErrorSuccess) return error;
  }
  return platform::kErrorSuccess;
}

}  // namespace

bool StageRuntimeFiles(const std::filesystem::path& portable_folder,
                       const RuntimeManifest& manifest, const StagingContext& context,
                       std::filesystem::path* runtime_folder, uint32_t* code) {
  if (runtime_folder == nullptr) return Fail(code, platform::kErrorInvalidParameter);
  if (!context.machine.IsNativeX64()) return Fail(code, platform::kErrorBadExeFormat);
  const std::filesystem::path versioned = GetPortableRuntimeFolder(manifest, context.paths);
  if (versioned.empty()) return Fail(code, platform::kErrorInvalidData);

  // Covers everything from the look at an existing version folder to the final move, so two
  // stagings cannot both find the name free. Declared before `sources` and `held`, it is destroyed
  // after them.
  platform::MachineLock prepare_lock;
  if (const uint32_t error = AcquirePrepareLock(context, prepare_lock)) return Fail(code, error);

  // The portable files as the manifest lists them, held from here on: the copies are read from
  // exactly these descriptors.
  uint32_t error = platform::kErrorSuccess;
  std::vector<integrity::OpenedFile> sources;
  if (!OpenVerifiedManifestFiles(portable_folder, manifest, sources, error)) {
    return Fail(code, error);
  }

  std::vector<platform::HeldFile> held;
  const std::filesystem::path runtime_root = versioned.parent_path();
  // Stops one level above the runtime root, which may not exist before the next step creates it.
  if (!HoldTrustedDirectoryChain(held, runtime_root.parent_path(), error)) {
    return Fail(code, error);
  }
  error = platform::CreateNewSharedFolderIn(held.back(), runtime_root.filename().native());
  // The root is shared by all versions, so finding it there is normal; it must pass the same trust
  // check below whether it is new or old.
  if (error != platform::kErrorSuccess && error != platform::kErrorAlreadyExists) {
    return Fail(code, error);
  }
  if (!HoldTrustedDirectory(held, runtime_root, /*ancestor_only=*/false, error)) {
    return Fail(code, error);
  }
  // Remembered as an index because held.back() will soon be the staging folder or one of its
  // subfolders.
  const size_t root_index = held.size() - 1;

  // A published folder is never written again: it is reused when intact and blocks otherwise.
  platform::FolderEntry existing;
  error = platform::ReadFolderEntry(held[root_index], versioned.filename().native(), existing);
  if (error == platform::kErrorSuccess) {
    if (!VerifyRuntimeTree(versioned, manifest, context.paths, &error)) return Fail(code, error);
    *runtime_folder = versioned;
    return Succeed(code);
  }
  // Only a definite "not found" means the version is still to be built; after any other error it
  // is unknown whether a folder is there.
  if (error != platform::kErrorFileNotFound && error != platform::kErrorPathNotFound) {
    return Fail(code, error);
  }

  const std::string id = integrity::NewRandomHexId();
  // Tested before the id becomes part of a folder name, so a failed generator cannot lead to a
  // fixed or malformed one.
  if (!integrity::IsLowerHex32(id)) return Fail(code, platform::kErrorGenFailure);
  const std::string staging_name = std::string(kStagingFolderPrefix) + id;
  const std::filesystem::path staging = runtime_root / staging_name;
  if ((error = platform::CreateNewSharedFolderIn(held[root_index], staging_name))) {
    return Fail(code, error);
  }
  // Must be the last hold before CopyListedFiles, which takes the last element of `held` as the
  // staging folder.
  if (!HoldTrustedDirectory(held, staging, /*ancestor_only=*/false, error)) {
    return Fail(code, error);
  }
  if ((error = CopyListedFiles(staging, manifest, sources, held))) return Fail(code, error);
  {
    // The copies are judged where nobody but root can change them any more.
    std::vector<platform::HeldFile> checked_folders;
    // These vectors belong to this block alone, so the second set of holds is gone before the
    // rename, while the folders in `held` stay held.
    std::vector<integrity::OpenedFile> checked_files;
    if (!VerifyRuntimeFolder(staging, manifest, checked_folders, checked_files, error)) {
      return Fail(code, error);
    }
  }
  // The version name appears only now, after the check, so a run that stops earlier leaves a
  // staging folder and never a half-filled version folder.
  if ((error = platform::MoveNoReplaceIn(held[root_index], staging_name,
                                         versioned.filename().native()))) {
    return Fail(code, error);
  }
  // Repeats the check under the final path, including that it is the manifest's own folder. A
  // refusal leaves the published folder in place and the caller's path unwritten.
  if (!VerifyRuntimeTree(versioned, manifest, context.paths, &error)) return Fail(code, error);
  *runtime_folder = versioned;
  return Succeed(code);
}

}  // namespace kivovpn::runtime
