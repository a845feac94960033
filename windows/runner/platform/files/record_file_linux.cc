/*
 * Puts one record into a regular file with a single write, the file being found by path or by name
 * in an open folder. Both ways meet in WriteRecord, which opens and checks the file in OpenRecord,
 * then passes it with its size to WriteOpenRecordFile. A writer that keeps its file open takes the
 * same two steps itself, starting with OpenRecordFileIn.
 */
#include "windows/runner/platform/files/record_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "windows/runner/platform/core/errno_mapping.h"
#include "windows/runner/platform/core/last_error.h"
#include "windows/runner/platform/core/unique_handle.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/files/held_file.h"

namespace kivovpn::platform {

namespace {

UniqueHandle OpenRecord(int folder, const char* name, RecordWrite mode, struct stat& status) {
  // O_NONBLOCK makes a FIFO without a reader fail at once instead of waiting for one; O_NOCTTY
  // keeps a terminal from becoming the controlling one.
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK |
                    (mode == RecordWrite::kAppend ? O_APPEND : 0);
  UniqueHandle file(::openat(folder, name, flags, 0666));
  if (!file) {
    SetLastErrorFromErrno();
    return {};
  }
  // Asked of the descriptor, not the name, so the answer holds for the very object that will be
  // written.
  if (::fstat(file.Get(), &status) != 0) {
    SetLastErrorFromErrno();
    return {};
  }
  if (!S_ISREG(status.st_mode)) {
    SetLastError(kErrorAccessDenied);
    return {};
  }
  return file;
}

bool WriteRecord(int folder, const char* name, std::string_view bytes, RecordWrite mode) {
  struct stat status {};
  const UniqueHandle file = OpenRecord(folder, name, mode, status);
  return file && WriteOpenRecordFile(file, bytes, mode, static_cast<uint64_t>(status.st_size));
}

}  // namespace

bool WriteRecordFile(const std::filesystem::path& path, std::string_view bytes, RecordWrite mode) {
  return WriteRecord(AT_FDCWD, path.c_str(), bytes, mode);
}

bool WriteRecordFileIn(const UniqueHandle& folder, std::string_view name, std::string_view bytes,
                       RecordWrite mode) {
  if (!folder || !IsFolderEntryName(name)) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  return WriteRecord(folder.Get(), std::string(name).c_str(), bytes, mode);
}


UniqueHandle OpenRecordFileIn(const UniqueHandle& folder, std::string_view name, RecordWrite mode,
                              struct stat& status) {
  if (!folder || !IsFolderEntryName(name)) {
    SetLastError(kErrorInvalidParameter);
    return {};
  }
  return OpenRecord(folder.Get(), std::string(name).c_str(), mode, status);
}

bool WriteOpenRecordFile(const UniqueHandle& file, std::string_view bytes, RecordWrite mode,
                         uint64_t size) {
  ssize_t written;
  do {
    // On Linux pwrite to an O_APPEND descriptor appends whatever its offset, so `mode` must be the
    // one the file was opened with.
    written = mode == RecordWrite::kAppend ? ::write(file.Get(), bytes.data(), bytes.size())
                                           : ::pwrite(file.Get(), bytes.data(), bytes.size(), 0);
  } while (written < 0 && errno == EINTR);
  if (written < 0) {
    SetLastErrorFromErrno();
    return false;
  }
  if (static_cast<size_t>(written) != bytes.size()) {
    SetLastError(kErrorDiskFull);
    return false;
  }
  // The end of a longer earlier record goes; a cut to a length above zero costs no flush.
  const auto length = static_cast<off_t>(bytes.size());
  // With 10 bytes before and a record of 4, pwrite covers the first 4 and the cut drops the other
  // 6; with 3 before there is nothing to cut.
  if (mode == RecordWrite::kReplace && size > bytes.size() &&
      ::ftruncate(file.Get(), length) != 0) {
    SetLastErrorFromErrno();
    return false;
  }
  return true;
}

}  // namespace kivovpn::platform
