/*
 * Stores a block of bytes in one file under a given folder and reports results as platform error
 * codes. Write and Read first hold the chain of folders through HoldTrustedFolder and keep those
 * handles until they return. Read answers kErrorFileNotFound when the file or a folder is missing
 * and kErrorAccessDenied when something is there but fails a check, so a caller can tell the two
 * apart.
 */
#include "windows/runner/service/protection/boot_protection_file.h"

#include <string>
#include <utility>
#include <vector>

#include "windows/runner/common/integrity/directory_chain.h"
#include "windows/runner/common/integrity/security_descriptor_trust.h"
#include "windows/runner/platform/core/last_error.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/files/file_lock.h"
#include "windows/runner/platform/files/file_replace.h"
#include "windows/runner/platform/files/file_replace_whole.h"
#include "windows/runner/platform/files/held_file.h"
#include "windows/runner/platform/ipc/process.h"

namespace kivovpn::protection {
namespace {

using platform::kErrorSuccess;
constexpr uint32_t kMachineFolderMode = 0755;

bool IsAbsence(uint32_t error) {
  return error == platform::kErrorFileNotFound || error == platform::kErrorPathNotFound;
}

// The folders from "/" to the machine state folder, each trusted; the error of the refusal.
uint32_t HoldTrustedFolder(const std::filesystem::path& folder,
                           std::vector<platform::HeldFile>& held) {
  platform::HoldFailure failure = platform::HoldFailure::kNone;
  if (integrity::HoldDirectoryChain(folder, held, /*check_owners=*/true, /*lock_folders=*/false,
                                    &failure)) {
    return kErrorSuccess;
  }
  const uint32_t error = platform::GetLastError();
  // Absence counts only when a folder could not be opened. A not-found code left by any other kind
  // of failure becomes access denied, so a refusal does not pass for a missing file.
  if (failure == platform::HoldFailure::kOpen && IsAbsence(error)) return error;
  return platform::kErrorAccessDenied;
}

}  // namespace

BootProtectionFile::BootProtectionFile(std::filesystem::path folder) : folder_(std::move(folder)) {}

uint32_t BootProtectionFile::Write(std::span<const uint8_t> bytes) const {
  // Missing folders are made as the machine's own are, root's and open to readers (other files of
  // the machine state are read by users); the file itself is root-only.
  std::filesystem::path built;
  // Makes the chain from the top: for /a/b it skips "/", then makes /a and /a/b. A folder that
  // already exists is accepted as it is at this point; its checks come with HoldTrustedFolder.
  for (const auto& part : folder_) {
    built /= part;
    if (built == built.root_path()) continue;
    const uint32_t error = platform::CreateFolder(built, kMachineFolderMode);
    if (error != kErrorSuccess && error != platform::kErrorAlreadyExists) return error;
  }
  const platform::FileReplace files;
  std::vector<platform::HeldFile> held;
  if (const uint32_t error = HoldTrustedFolder(folder_, held); error != kErrorSuccess) {
    // The loop above has just made or found the folders, so one that is missing now is reported as
    // a refusal.
    return IsAbsence(error) ? platform::kErrorAccessDenied : error;
  }
  // The process id keeps two writers apart.
  return platform::ReplaceWholeFile(files, path(), bytes,
                                    ".tmp." + std::to_string(platform::CurrentProcessId()),
                                    platform::WholeFileAccess::kOwnerOnly);
}

uint32_t BootProtectionFile::Remove() const {
  const uint32_t error = platform::FileReplace().Remove(path());
  // A missing file or folder is success, so Remove can be repeated.
  return IsAbsence(error) ? kErrorSuccess : error;
}

uint32_t BootProtectionFile::Read(size_t max_size, std::vector<uint8_t>& bytes) const {
  bytes.clear();
  std::vector<platform::HeldFile> held;
  if (const uint32_t error = HoldTrustedFolder(folder_, held); error != kErrorSuccess) {
    return IsAbsence(error) ? platform::kErrorFileNotFound : error;
  }
  platform::HoldFailure failure = platform::HoldFailure::kNone;
  const platform::HeldFile file = platform::HeldFile::OpenIn(
      held.back(), kBootProtectionFileName, platform::HeldKind::kRegularFile, &failure);
  if (!file.IsOpen()) {
    const uint32_t error = platform::GetLastError();
    return IsAbsence(error) ? platform::kErrorFileNotFound : platform::kErrorAccessDenied;
  }
  platform::HeldFileStatus status;
  const auto security = file.ReadSecurity();
  // A second hard link would make the same file reachable under another name, outside the checked
  // folders.
  if (!file.Status(status) || status.link_count != 1 || !security ||
      !integrity::IsTrustedSecurityDescriptor(&*security, /*for_folder=*/false,
                                              /*ancestor_only=*/false)) {
    return platform::kErrorAccessDenied;
  }
  // Checked before the resize, so the file's size cannot force an allocation above max_size.
  if (status.size > max_size) return platform::kErrorInvalidData;
  bytes.resize(static_cast<size_t>(status.size));
  if (!file.ReadAt(0, bytes)) {
    // A failed read may have filled part of the buffer; with every error the caller gets an empty
    // vector.
    bytes.clear();
    return platform::kErrorInvalidData;
  }
  return kErrorSuccess;
}

}  // namespace kivovpn::protection
