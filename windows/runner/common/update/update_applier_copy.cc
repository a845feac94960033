/*
 * Puts a fresh copy of the update applier at a given path. CopyUpdateApplier checks the path,
 * holds its folder open, and removes the old copy and creates the new one by name inside that held
 * folder. CopyHelperFile then moves the bytes, and its result decides whether the new file stays
 * or is removed.
 */
#include "windows/runner/common/update/update_applier_copy.h"

#include <array>
#include <optional>
#include <span>

#include "windows/runner/common/portable_package/archive_entry_name.h"
#include "windows/runner/common/update/portable_update_failures.h"
#include "windows/runner/platform/core/ascii_case.h"
#include "windows/runner/platform/core/last_error.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/files/file_replace.h"
#include "windows/runner/platform/files/folder_entries.h"

namespace kivovpn::update {
namespace {

bool CopyFailed(UpdateFailure* failure, uint32_t error) {
  return SetUpdateFailure(failure, kCodeStorageFailed, kStagePortableHelperCopy, error);
}

// Access denied counts as in use too, so removing an old copy then reports busy rather than a
// storage failure.
bool IsInUse(uint32_t error) {
  return error == platform::kErrorAccessDenied || error == platform::kErrorSharingViolation ||
         error == platform::kErrorLockViolation;
}

}  // namespace

uint32_t CopyHelperFile(const platform::HeldFile& source,
                        const platform::UniqueHandle& destination) {
  const platform::FileReplace files;
  std::array<uint8_t, kCopyPieceBytes> piece{};
  // Both the read offset and the running total.
  uint64_t copied = 0;
  while (true) {
    const std::optional<size_t> got = source.ReadSome(copied, piece);
    if (!got) {
      const uint32_t error = platform::GetLastError();
      // A failed read without an error code must not return 0, which means success.
      return error != platform::kErrorSuccess ? error : platform::kErrorWriteFault;
    }
    if (*got == 0) break;
    // Subtracting avoids overflow, as `copied` never exceeds the limit. At 536805376 bytes copied,
    // a full piece of 65536 still fits exactly.
    if (*got > integrity::kMaxCheckedFileSize - copied) return platform::kErrorWriteFault;
    std::span<const uint8_t> rest = std::span(piece).first(*got);
    while (!rest.empty()) {
      size_t written = 0;
      if (const uint32_t error = files.Write(destination, rest, written)) return error;
      // Without this, a write that takes nothing would loop forever. A partial write goes on with
      // the rest: 40000 of 65536 leaves 25536.
      if (written == 0) return platform::kErrorWriteFault;
      rest = rest.subspan(written);
    }
    copied += *got;
  }
  if (copied == 0) return platform::kErrorWriteFault;
  return files.Flush(destination);
}

bool CopyUpdateApplier(const integrity::OpenedFile& source,
                       const std::filesystem::path& destination, UpdateFailure* failure) {
  ResetUpdateFailure(failure);
  if (!destination.is_absolute() || destination.filename() != kUpdateApplierName ||
      platform::LowerAscii(destination.native()) == platform::LowerAscii(source.path().native())) {
    return CopyFailed(failure, platform::kErrorInvalidParameter);
  }
  const platform::HeldFile folder =
      platform::HeldFile::Open(destination.parent_path(), platform::HeldKind::kDirectory);
  if (!folder.IsOpen()) return CopyFailed(failure, platform::GetLastError());

  const std::string name = destination.filename().native();
  // No old copy is the normal first run, so file-not-found passes.
  if (const uint32_t error = platform::RemoveFileIn(folder, name);
      error != platform::kErrorSuccess && error != platform::kErrorFileNotFound) {
    if (IsInUse(error)) {
      return SetUpdateFailure(failure, kCodeBusy, kStagePortableHelperCopy, error);
    }
    return CopyFailed(failure, error);
  }
  platform::UniqueHandle copy;
  if (const uint32_t error = platform::CreateOwnerOnlyFileIn(
          folder, name, platform::OwnerOnlyFileMode::kProgram, copy)) {
    return CopyFailed(failure, error);
  }
  uint32_t error = CopyHelperFile(source.file(), copy);
  // Closing can still report a failed write, so it counts as part of the copy.
  if (error == platform::kErrorSuccess) error = platform::CloseFile(copy);
  if (error != platform::kErrorSuccess) {
    // `error` already holds the first failure, so the clean-up cannot replace it.
    copy.Reset();
    platform::RemoveFileIn(folder, name);
    return CopyFailed(failure, error);
  }
  return true;
}

}  // namespace kivovpn::update
