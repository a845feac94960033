#include "windows/runner/platform/files/folder_entries.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "windows/runner/platform/core/errno_mapping.h"
#include "windows/runner/platform/core/last_error.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/files/posix_acl_linux.h"

namespace kivovpn::platform {
namespace {

constexpr uint32_t kOwnerOnlyFolderMode = 0700;
constexpr uint32_t kOwnerOnlyFileMode = 0600;

uint32_t Fail() { return SetLastErrorFromErrno(); }

uint32_t Succeed() {
  SetLastError(kErrorSuccess);
  return kErrorSuccess;
}

uint32_t Refuse(uint32_t error) {
  SetLastError(error);
  return error;
}

// The umask and a default ACL of the folder would shape the new entry; it gets exactly the mode.
uint32_t MakeOwnerOnly(int fd, uint32_t mode) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return Fail();
  const uint32_t error = SetProtectedSecurity(fd, info.st_uid, info.st_gid, mode);
  return error == kErrorSuccess ? Succeed() : Refuse(error);
}

enum class ExistingFolder { kAccept, kRefuse };

uint32_t MakeOwnerOnlyFolder(const HeldFile& folder, std::string_view name,
                             ExistingFolder existing) {
  if (!IsFolderEntryName(name)) return Refuse(kErrorInvalidName);
  const std::string entry(name);
  if (::mkdirat(folder.Handle(), entry.c_str(), kOwnerOnlyFolderMode) != 0) {
    if (errno != EEXIST) return Fail();
    return existing == ExistingFolder::kAccept ? Succeed() : Refuse(kErrorAlreadyExists);
  }
  UniqueHandle made(
      ::openat(folder.Handle(), entry.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!made) return Fail();
  return MakeOwnerOnly(made.Get(), kOwnerOnlyFolderMode);
}

}  // namespace

uint32_t CreateOwnerOnlyFolderIn(const HeldFile& folder, std::string_view name) {
  return MakeOwnerOnlyFolder(folder, name, ExistingFolder::kAccept);
}

uint32_t CreateNewOwnerOnlyFolderIn(const HeldFile& folder, std::string_view name) {
  return MakeOwnerOnlyFolder(folder, name, ExistingFolder::kRefuse);
}

uint32_t CreateOwnerOnlyFileIn(const HeldFile& folder, std::string_view name, UniqueHandle& file) {
  file.Reset();
  if (!IsFolderEntryName(name)) return Refuse(kErrorInvalidName);
  const std::string entry(name);
  UniqueHandle made(::openat(folder.Handle(), entry.c_str(),
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                             kOwnerOnlyFileMode));
  if (!made) return errno == EEXIST ? Refuse(kErrorFileExists) : Fail();
  if (const uint32_t error = MakeOwnerOnly(made.Get(), kOwnerOnlyFileMode)) {
    ::unlinkat(folder.Handle(), entry.c_str(), 0);
    return Refuse(error);
  }
  file = std::move(made);
  return Succeed();
}

uint32_t CloseFile(UniqueHandle& file) {
  if (!file) return Refuse(kErrorInvalidHandle);
  // Linux releases the descriptor even when close reports an error, so it is never retried.
  return ::close(file.Release()) == 0 ? Succeed() : Fail();
}

uint32_t ReplaceIn(const HeldFile& folder, std::string_view from, std::string_view to) {
  if (!IsFolderEntryName(from) || !IsFolderEntryName(to)) return Refuse(kErrorInvalidName);
  const std::string source(from);
  const std::string target(to);
  if (::renameat(folder.Handle(), source.c_str(), folder.Handle(), target.c_str()) != 0) {
    return Fail();
  }
  // The move is durable only once the folder's entry is on the disk.
  if (::fsync(folder.Handle()) != 0) return Fail();
  return Succeed();
}

uint32_t RemoveFileIn(const HeldFile& folder, std::string_view name) {
  if (!IsFolderEntryName(name)) return Refuse(kErrorInvalidName);
  const std::string entry(name);
  if (::unlinkat(folder.Handle(), entry.c_str(), 0) != 0) return Fail();
  return Succeed();
}

uint32_t RemoveEmptyFolderIn(const HeldFile& folder, std::string_view name) {
  if (!IsFolderEntryName(name)) return Refuse(kErrorInvalidName);
  const std::string entry(name);
  // AT_REMOVEDIR removes a link's own entry only when it is a folder, so a link fails (ENOTDIR).
  if (::unlinkat(folder.Handle(), entry.c_str(), AT_REMOVEDIR) != 0) {
    return errno == ENOTEMPTY || errno == EEXIST ? Refuse(kErrorDirNotEmpty) : Fail();
  }
  return Succeed();
}

}  // namespace kivovpn::platform
