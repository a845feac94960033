/*
 * Makes, moves, removes and lists entries by name relative to the held folder's descriptor. The
 * public creators only choose a mode and what a taken name means; MakeFolder or MakeFile then
 * creates the entry with owner bits alone, and SetExactMode gives it the final mode through its
 * own descriptor. Names must pass IsFolderEntryName before they reach the kernel. Results leave
 * through Fail, Refuse or Succeed, which keep the last error equal to the returned code.
 * ListFolderEntries asks ReadFolderEntry about each name and hands back all entries or none.
 */
#include "windows/runner/platform/files/folder_entries.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>

#include "windows/runner/platform/core/errno_mapping.h"
#include "windows/runner/platform/core/last_error.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/files/posix_acl_linux.h"

namespace kivovpn::platform {
namespace {

constexpr uint32_t kOwnerOnlyFolderMode = 0700;
constexpr uint32_t kOwnerOnlyFileMode = 0600;
constexpr uint32_t kOwnerOnlyProgramMode = 0700;
constexpr uint32_t kSharedFolderMode = 0755;
constexpr uint32_t kSharedFileMode = 0644;
constexpr uint32_t kSharedProgramMode = 0755;

// closedir also closes the descriptor under the stream.
struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// Needs a mode read without following links, or kSymbolicLink could not occur. Fifos, sockets and
// devices fall to kOther.
FolderEntryKind KindOf(mode_t mode) {
  if (S_ISDIR(mode)) return FolderEntryKind::kDirectory;
  if (S_ISREG(mode)) return FolderEntryKind::kRegularFile;
  if (S_ISLNK(mode)) return FolderEntryKind::kSymbolicLink;
  return FolderEntryKind::kOther;
}

uint32_t Fail() { return SetLastErrorFromErrno(); }

uint32_t Succeed() {
  SetLastError(kErrorSuccess);
  return kErrorSuccess;
}

// For outcomes decided here or already turned into a code, where errno does not apply.
uint32_t Refuse(uint32_t error) {
  SetLastError(error);
  return error;
}

// The umask and a default ACL of the folder would shape the new entry; it gets exactly the mode.
uint32_t SetExactMode(int fd, uint32_t mode) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return Fail();
  // Owner and group are passed back as creation set them; only the protection is meant to change.
  const uint32_t error = SetProtectedSecurity(fd, info.st_uid, info.st_gid, mode);
  return error == kErrorSuccess ? Succeed() : Refuse(error);
}

// What a taken name means to MakeFolder.
enum class ExistingFolder { kAccept, kRefuse };

uint32_t MakeFolder(const HeldFile& folder, std::string_view name, ExistingFolder existing,
                    uint32_t mode) {
  if (!IsFolderEntryName(name)) return Refuse(kErrorInvalidName);
  const std::string entry(name);
  // Made owner-only first, so that nobody else can use it before it has its final mode.
  if (::mkdirat(folder.Handle(), entry.c_str(), kOwnerOnlyFolderMode) != 0) {
    // EEXIST comes for an entry of any kind, even a file or a link. kAccept reports success
    // without looking at it or changing its mode.
    if (errno != EEXIST) return Fail();
    return existing == ExistingFolder::kAccept ? Succeed() : Refuse(kErrorAlreadyExists);
  }
  UniqueHandle made(
      ::openat(folder.Handle(), entry.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // O_DIRECTORY with O_NOFOLLOW makes the open fail if a link or file has taken the new folder's
  // place, so the mode is never set on a link's target.
  if (!made) return Fail();
  return SetExactMode(made.Get(), mode);
}

uint32_t MakeFile(const HeldFile& folder, std::string_view name, uint32_t file_mode,
                  UniqueHandle& file) {
  // Emptied first and filled only at the end, so after a failure the caller holds no file.
  file.Reset();
  if (!IsFolderEntryName(name)) return Refuse(kErrorInvalidName);
  const std::string entry(name);
  // The mask keeps the owner's bits: 0644 becomes 0600 and 0755 becomes 0700. Others get access
  // only through SetExactMode.
  UniqueHandle made(::openat(folder.Handle(), entry.c_str(),
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                             file_mode & kOwnerOnlyProgramMode));
  if (!made) return errno == EEXIST ? Refuse(kErrorFileExists) : Fail();
  if (const uint32_t error = SetExactMode(made.Get(), file_mode)) {
    ::unlinkat(folder.Handle(), entry.c_str(), 0);
    // Reports why the mode could not be set, whatever the clean-up did to errno.
    return Refuse(error);
  }
  file = std::move(made);
  return Succeed();
}

}  // namespace

uint32_t CreateOwnerOnlyFolderIn(const HeldFile& folder, std::string_view name) {
  return MakeFolder(folder, name, ExistingFolder::kAccept, kOwnerOnlyFolderMode);
}

uint32_t CreateNewOwnerOnlyFolderIn(const HeldFile& folder, std::string_view name) {
  return MakeFolder(folder, name, ExistingFolder::kRefuse, kOwnerOnlyFolderMode);
}

uint32_t CreateNewSharedFolderIn(const HeldFile& folder, std::string_view name) {
  return MakeFolder(folder, name, ExistingFolder::kRefuse, kSharedFolderMode);
}

uint32_t CreateSharedFileIn(const HeldFile& folder, std::string_view name, OwnerOnlyFileMode mode,
                            UniqueHandle& file) {
  return MakeFile(folder, name,
                  mode == OwnerOnlyFileMode::kProgram ? kSharedProgramMode : kSharedFileMode, file);
}

uint32_t CreateOwnerOnlyFileIn(const HeldFile& folder, std::string_view name, UniqueHandle& file) {
  return CreateOwnerOnlyFileIn(folder, name, OwnerOnlyFileMode::kData, file);
}

uint32_t CreateOwnerOnlyFileIn(const HeldFile& folder, std::string_view name,
                               OwnerOnlyFileMode mode, UniqueHandle& file) {
  return MakeFile(folder, name,
                  mode == OwnerOnlyFileMode::kProgram ? kOwnerOnlyProgramMode : kOwnerOnlyFileMode,
                  file);
}

uint32_t CloseFile(UniqueHandle& file) {
  // Release() empties the handle before the close, so its destructor cannot close the same number
  // again once another file may have it.
  if (!file) return Refuse(kErrorInvalidHandle);
  // Linux releases the descriptor even when close reports an error, so it is never retried.
  return ::close(file.Release()) == 0 ? Succeed() : Fail();
}

uint32_t ReplaceIn(const HeldFile& folder, std::string_view from, std::string_view to) {
  if (!IsFolderEntryName(from) || !IsFolderEntryName(to)) return Refuse(kErrorInvalidName);
  const std::string source(from);
  const std::string target(to);
  // An existing target is replaced in one step; both names are looked up in the same held folder.
  if (::renameat(folder.Handle(), source.c_str(), folder.Handle(), target.c_str()) != 0) {
    return Fail();
  }
  // The move is durable only once the folder's entry is on the disk.
  if (::fsync(folder.Handle()) != 0) return Fail();
  return Succeed();
}

uint32_t MoveNoReplaceIn(const HeldFile& folder, std::string_view from, std::string_view to) {
  if (!IsFolderEntryName(from) || !IsFolderEntryName(to)) return Refuse(kErrorInvalidName);
  const std::string source(from);
  const std::string target(to);
  // The kernel checks and renames in one step; a separate check first would leave a gap in which
  // the name could be taken.
  if (::renameat2(folder.Handle(), source.c_str(), folder.Handle(), target.c_str(),
                  RENAME_NOREPLACE) != 0) {
    return errno == EEXIST ? Refuse(kErrorAlreadyExists) : Fail();
  }
  if (::fsync(folder.Handle()) != 0) return Fail();
  return Succeed();
}

uint32_t RemoveFileIn(const HeldFile& folder, std::string_view name) {
  if (!IsFolderEntryName(name)) return Refuse(kErrorInvalidName);
  const std::string entry(name);
  // Without AT_REMOVEDIR a folder is refused, and a link is removed itself, not its target.
  if (::unlinkat(folder.Handle(), entry.c_str(), 0) != 0) return Fail();
  return Succeed();
}

uint32_t RemoveFolderIn(const HeldFile& folder, std::string_view name) {
  if (!IsFolderEntryName(name)) return Refuse(kErrorInvalidName);
  const std::string entry(name);
  // AT_REMOVEDIR gives rmdir's behaviour: files and links are refused.
  if (::unlinkat(folder.Handle(), entry.c_str(), AT_REMOVEDIR) != 0) {
    // ENOTEMPTY and EEXIST both mean a folder that still holds entries.
    return errno == ENOTEMPTY || errno == EEXIST ? Refuse(kErrorDirNotEmpty) : Fail();
  }
  return Succeed();
}

uint32_t ReadFolderEntry(const HeldFile& folder, std::string_view name, FolderEntry& entry) {
  if (!IsFolderEntryName(name)) return Refuse(kErrorInvalidName);
  entry.name = std::string(name);
  struct stat info {};
  // A link is described itself, so one that points nowhere can still be read.
  if (::fstatat(folder.Handle(), entry.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    return Fail();
  }
  entry.kind = KindOf(info.st_mode);
  entry.link_count = info.st_nlink;
  return Succeed();
}

uint32_t ListFolderEntries(const HeldFile& folder, size_t max_entries,
                           std::vector<FolderEntry>& entries) {
  entries.clear();
  // The listing reads through a descriptor of its own, so the held one keeps its position.
  UniqueHandle listing(::openat(folder.Handle(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listing) return Fail();
  // fdopendir takes over the descriptor only on success; until then `listing` still closes it.
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(listing.Get()));
  if (!dir) return Fail();
  listing.Release();  // the stream owns the descriptor now
  while (true) {
    // readdir returns null both at the end and on an error, and only errno tells them apart. It is
    // cleared every round because the calls in the loop may have left a value.
    errno = 0;
    const dirent* found = ::readdir(dir.get());
    if (found == nullptr) break;
    const std::string_view name = found->d_name;
    if (name == "." || name == "..") continue;
    // Tested before adding, so exactly `max_entries` entries are fine: with a limit of 2, the
    // third one fails the listing. A limit of 0 accepts only an empty folder.
    if (entries.size() == max_entries) {
      entries.clear();
      return Refuse(kErrorMoreData);
    }
    FolderEntry entry;
    // An entry that vanishes between readdir and this call fails the whole listing.
    if (const uint32_t error = ReadFolderEntry(folder, name, entry)) {
      entries.clear();
      return Refuse(error);
    }
    entries.push_back(std::move(entry));
  }
  if (errno != 0) {
    // The code is taken from errno before clear() runs.
    const uint32_t error = Fail();
    entries.clear();
    return error;
  }
  return Succeed();
}

}  // namespace kivovpn::platform
