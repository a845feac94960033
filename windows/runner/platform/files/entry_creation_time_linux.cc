/*
 * Reads an entry's birth or status-change time with one statx call relative to the held folder's
 * descriptor, and turns a failure into a Win32 code.
 */
#include "windows/runner/platform/files/entry_creation_time.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <string>

#include "windows/runner/platform/core/errno_mapping.h"
#include "windows/runner/platform/core/last_error.h"
#include "windows/runner/platform/core/win32_error.h"

namespace kivovpn::platform {
namespace {

// 2 s and 5 ns give 2'000'000'005.
int64_t TimeNs(const struct statx_timestamp& time) {
  return static_cast<int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

}  // namespace

uint32_t ReadEntryCreationTime(const HeldFile& folder, std::string_view name, int64_t& created_ns) {
  if (!IsFolderEntryName(name)) {
    SetLastError(kErrorInvalidName);
    return kErrorInvalidName;
  }
  // A string_view need not end in a NUL, which statx needs, hence the copy.
  const std::string entry(name);
  struct statx info {};
  if (::statx(folder.Handle(), entry.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_CTIME,
              &info) != 0) {
    return SetLastErrorFromErrno();
  }
  // The kernel marks in stx_mask the fields it filled, so a missing birth time is noticed here
  // instead of being read as zero.
  created_ns = (info.stx_mask & STATX_BTIME) != 0 ? TimeNs(info.stx_btime) : TimeNs(info.stx_ctime);
  SetLastError(kErrorSuccess);
  return kErrorSuccess;
}

}  // namespace kivovpn::platform
