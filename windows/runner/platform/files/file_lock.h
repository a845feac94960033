// Exclusive locks on open files and folders made with an exact mode: what a file opened with share
// mode 0, and a folder created with an explicit descriptor, are on Windows.
#pragma once

#include <cstdint>
#include <filesystem>

namespace kivovpn::platform {

// Takes the exclusive lock of the open file without waiting: kErrorSuccess, or
// kErrorSharingViolation while another open of the file holds it. The lock goes with the last
// descriptor of this open, so the owner of the handle owns the lock.
uint32_t TryLockFileExclusive(int handle);

// Creates one folder (not its parents) with exactly `mode`, whatever the umask, owned by the
// caller: kErrorAlreadyExists when the name is taken, kErrorPathNotFound when the parent is
// missing.
uint32_t CreateFolder(const std::filesystem::path& path, uint32_t mode);

}  // namespace kivovpn::platform
