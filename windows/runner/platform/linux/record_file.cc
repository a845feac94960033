/*
 * Writes one record to a regular file, creating it if absent, and reports failure as false with
 * the cause in the last error.
 */
#include "windows/runner/platform/record_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "windows/runner/platform/errno_mapping.h"
#include "windows/runner/platform/last_error.h"
#include "windows/runner/platform/unique_handle.h"
#include "windows/runner/platform/win32_error.h"

namespace kivovpn::platform {

bool WriteRecordFile(const std::filesystem::path& path, std::string_view bytes, RecordWrite mode) {
  // With O_NONBLOCK, opening a FIFO that has no reader fails at once instead of hanging.
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK |
                    (mode == RecordWrite::kAppend ? O_APPEND : O_TRUNC);
  UniqueHandle file(::open(path.c_str(), flags, 0666));
  if (!file) {
    SetLastErrorFromErrno();
    return false;
  }
  struct stat status {};
  if (::fstat(file.Get(), &status) != 0) {
    SetLastErrorFromErrno();
    return false;
  }
  // Checked on the open descriptor, so the file tested is the one written.
  if (!S_ISREG(status.st_mode)) {
    SetLastError(kErrorAccessDenied);
    return false;
  }
  ssize_t written;
  do {
    written = ::write(file.Get(), bytes.data(), bytes.size());
  } while (written < 0 && errno == EINTR);
  if (written < 0) {
    SetLastErrorFromErrno();
    return false;
  }
  // A short write counts as a full disk; the bytes already written stay in the file.
  if (static_cast<size_t>(written) != bytes.size()) {
    SetLastError(kErrorDiskFull);
    return false;
  }
  return true;
}

}  // namespace kivovpn::platform
