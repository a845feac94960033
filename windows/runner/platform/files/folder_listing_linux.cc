#include "windows/runner/platform/files/folder_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "windows/runner/platform/core/errno_mapping.h"
#include "windows/runner/platform/core/last_error.h"
#include "windows/runner/platform/core/win32_error.h"

namespace kivovpn::platform {
namespace {

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

int64_t TimeNs(const struct statx_timestamp& time) {
  return static_cast<int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

}  // namespace

uint32_t ListFolderEntries(const HeldFile& folder, size_t max_entries,
                           std::vector<FolderEntry>& entries) {
  // A listing of its own descriptor, so the held one keeps its offset and stays open.
  const int own = ::openat(folder.Handle(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (own < 0) return SetLastErrorFromErrno();
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(own));
  if (!dir) {
    const uint32_t error = SetLastErrorFromErrno();
    ::close(own);
    return error;
  }
  size_t seen = 0;
  while (seen < max_entries) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return SetLastErrorFromErrno();
      break;
    }
    const std::string name(entry->d_name);
    if (name == "." || name == "..") continue;
    ++seen;
    struct statx info {};
    if (::statx(::dirfd(dir.get()), name.c_str(), AT_SYMLINK_NOFOLLOW,
                STATX_TYPE | STATX_BTIME | STATX_CTIME, &info) != 0) {
      continue;
    }
    FolderEntry out;
    out.name = name;
    out.is_link = S_ISLNK(info.stx_mode);
    out.is_directory = S_ISDIR(info.stx_mode);
    out.created_ns =
        (info.stx_mask & STATX_BTIME) != 0 ? TimeNs(info.stx_btime) : TimeNs(info.stx_ctime);
    entries.push_back(std::move(out));
  }
  SetLastError(kErrorSuccess);
  return kErrorSuccess;
}

}  // namespace kivovpn::platform
