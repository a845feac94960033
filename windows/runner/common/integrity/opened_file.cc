/*
 * Opens a regular file together with the folders above it and keeps them all in one OpenedFile.
 * OpenRegularFile holds the folders from the root down, then the file, checks the size through the
 * open handle and records the path last. A refusal midway leaves in the object what was already
 * held, so Close it before using it again.
 */
#include "windows/runner/common/integrity/opened_file.h"

#include "windows/runner/common/integrity/directory_chain.h"
#include "windows/runner/platform/core/last_error.h"
#include "windows/runner/platform/core/win32_error.h"

namespace kivovpn::integrity {
namespace {

bool Refuse(platform::HoldFailure* failure, platform::HoldFailure reason, uint32_t error) {
  if (failure != nullptr) *failure = reason;
  platform::SetLastError(error);
  return false;
}

}  // namespace

void OpenedFile::Close() {
  file_.Close();
  held_.clear();
  path_.clear();
}

std::optional<uint64_t> OpenedFile::Size() const {
  platform::HeldFileStatus status;
  if (!file_.IsOpen()) {
    platform::SetLastError(platform::kErrorInvalidHandle);
    return std::nullopt;
  }
  if (!file_.Status(status)) return std::nullopt;
  return status.size;
}

bool OpenRegularFile(OpenedFile& file, const std::filesystem::path& path, bool lock_folders,
                     platform::HoldFailure* failure) {
  using platform::HoldFailure;
  if (failure != nullptr) *failure = HoldFailure::kNone;
  // An object in use is refused, since the new folders would be appended to those it already
  // holds.
  if (file.IsOpen()) return Refuse(failure, HoldFailure::kOpen, platform::kErrorInvalidParameter);
  const std::string& text = path.native();
  // With a trailing slash, parent_path would give the named folder itself: "/a/b/" yields "/a/b".
  if (text.empty() || text.front() != '/' || text.back() == '/') {
    return Refuse(failure, HoldFailure::kOpen, platform::kErrorInvalidName);
  }
  if (!HoldDirectoryChain(path.parent_path(), file.held(), /*check_owners=*/false, lock_folders,
                          failure)) {
    return false;
  }
  file.file() = platform::HeldFile::Hold(
      path, platform::HoldRequest{.kind = platform::HeldKind::kRegularFile, .single_link = true},
      failure);
  if (!file.IsOpen()) return false;
  const std::optional<uint64_t> size = file.Size();
  // Refuse sets the last error, so the one left by Size is passed through to keep it.
  if (!size) return Refuse(failure, HoldFailure::kOpen, platform::GetLastError());
  if (*size == 0 || *size > kMaxCheckedFileSize) {
    return Refuse(failure, HoldFailure::kSize, platform::kErrorInvalidData);
  }
  file.SetPath(path);
  return true;
}

}  // namespace kivovpn::integrity
