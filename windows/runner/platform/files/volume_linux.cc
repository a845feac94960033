#include "windows/runner/platform/files/volume.h"

#include <sys/vfs.h>

#include <cerrno>
#include <cstdint>

#include "windows/runner/platform/core/errno_mapping.h"

namespace kivovpn::platform {
namespace {

// Magic numbers of statfs f_type (linux/magic.h) of the file systems that keep owners, modes and
// ACLs on a local disk. Anything else (nfs, cifs/smb2, msdos/vfat, exfat, fuse, ...) is refused.
constexpr uint64_t kExt234 = 0xEF53;
constexpr uint64_t kXfs = 0x58465342;
constexpr uint64_t kBtrfs = 0x9123683E;
constexpr uint64_t kOverlay = 0x794C7630;
constexpr uint64_t kTmpfs = 0x01021994;

}  // namespace

bool IsFixedAclVolume(const std::filesystem::path& path) {
  struct statfs info {};
  while (::statfs(path.c_str(), &info) != 0) {
    if (errno == EINTR) continue;
    SetLastErrorFromErrno();
    return false;
  }
  switch (static_cast<uint64_t>(info.f_type) & 0xFFFFFFFFu) {
    case kExt234:
    case kXfs:
    case kBtrfs:
    case kOverlay:
    case kTmpfs:
      return true;
    default:
      return false;
  }
}

}  // namespace kivovpn::platform
