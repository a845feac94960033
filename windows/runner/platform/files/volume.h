// The "fixed volume with persistent ACLs" test: the path lies on a local file system that keeps
// owners and permissions as written (no network, FAT/exFAT or FUSE file system).
#pragma once

#include <filesystem>

namespace kivovpn::platform {

// True when the file system holding `path` is one of ext2/ext3/ext4, xfs, btrfs, overlay or tmpfs
// (tmpfs so that private test roots qualify). False for any other type and when the path cannot be
// examined (the thread's last error then says why).
bool IsFixedAclVolume(const std::filesystem::path& path);

}  // namespace kivovpn::platform
