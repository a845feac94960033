/*
 * Moves the state of a path, held as a Snapshot, between the live resolver file and a kept copy in
 * the machine state. UseServers stores the original before it writes the generated file, and
 * Restore puts the original back before it drops the kept copy, so an interruption at either point
 * leaves the original recoverable. The object holds nothing but paths: which kept path exists on
 * disk tells whether there is something to restore, even to a later process. PutSnapshot does the
 * writing for both directions, including removal.
 */
#include "windows/runner/platform/network/resolver_configuration.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include <string>
#include <vector>

#include "windows/runner/platform/core/errno_mapping.h"
#include "windows/runner/platform/core/unique_handle.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/network/ip_address_text.h"

namespace kivovpn::platform {
namespace {

namespace fs = std::filesystem;

// A resolver file is a few lines; anything larger is not one to keep.
constexpr size_t kMaxResolverFileSize = 1024 * 1024;
// The temporary file sits in the target's own folder, because rename is atomic only within one
// file system.
constexpr char kTemporarySuffix[] = ".kivovpn-new";
constexpr mode_t kStateFolderMode = 0700;
constexpr mode_t kEtcFolderMode = 0755;
constexpr mode_t kGeneratedFileMode = 0644;

// What a path holds: a regular file's bytes and mode, a link's target, or nothing.
struct Snapshot {
  enum class Kind { kAbsent, kFile, kLink } kind = Kind::kAbsent;
  std::string bytes;  // the file's content or the link's target
  // Used for a regular file only; PutSnapshot ignores it for a link.
  mode_t mode = kGeneratedFileMode;
};

uint32_t FromErrno() { return Win32FromErrno(errno); }

// Makes the folder and any missing above it; a folder made here gets `mode`, one that was there is
// left as it is.
uint32_t MakeFolder(const fs::path& folder, mode_t mode) {
  std::error_code error;
  if (fs::create_directories(folder, error)) fs::permissions(folder, fs::perms(mode), error);
  if (error) return Win32FromErrno(error.value());
  struct stat status {};
  // lstat does not follow links, so a link standing where the folder should be is refused even if
  // it leads to a folder.
  if (::lstat(folder.c_str(), &status) != 0) return FromErrno();
  return S_ISDIR(status.st_mode) ? kErrorSuccess : kErrorAccessDenied;
}

uint32_t ReadAll(int fd, std::string& out) {
  out.clear();
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return FromErrno();
    if (got == 0) return kErrorSuccess;
    // Checked before the append, so `out` never grows past the limit; on failure it holds what was
    // read so far.
    if (out.size() + static_cast<size_t>(got) > kMaxResolverFileSize) return kErrorFileTooLarge;
    out.append(buffer, static_cast<size_t>(got));
  }
}

uint32_t TakeSnapshot(const fs::path& path, Snapshot& snapshot) {
  snapshot = {};
  struct stat status {};
  // A missing file is a valid answer: success, with the kind left at kAbsent. Other failures are
  // errors, so that an unreadable path is not taken for an empty one.
  if (::lstat(path.c_str(), &status) != 0) {
    return errno == ENOENT ? kErrorSuccess : FromErrno();
  }
  if (S_ISLNK(status.st_mode)) {
    // readlink cuts a long target without an error and adds no terminator. A buffer filled to the
    // end may therefore hold a cut target, which is refused.
    std::vector<char> target(PATH_MAX + 1);
    const ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
    if (length < 0) return FromErrno();
    if (static_cast<size_t>(length) >= target.size()) return kErrorFilenameExceedsRange;
    snapshot.kind = Snapshot::Kind::kLink;
    snapshot.bytes.assign(target.data(), static_cast<size_t>(length));
    return kErrorSuccess;
  }
  if (!S_ISREG(status.st_mode)) return kErrorAccessDenied;
  // The path may have changed since lstat: O_NOFOLLOW refuses a link, O_NONBLOCK keeps a FIFO from
  // blocking the open, and fstat then checks the file really opened.
  UniqueHandle file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file) return FromErrno();
  if (::fstat(file.Get(), &status) != 0) return FromErrno();
  if (!S_ISREG(status.st_mode)) return kErrorAccessDenied;
  snapshot.kind = Snapshot::Kind::kFile;
  snapshot.mode = status.st_mode & 07777;
  return ReadAll(file.Get(), snapshot.bytes);
}

// Continues after short writes and ends with fsync, so that the bytes are on disk before
// PutSnapshot renames the file into place.
uint32_t WriteWhole(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return FromErrno();
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  return ::fsync(fd) == 0 ? kErrorSuccess : FromErrno();
}

// Syncing the folder makes the rename or unlink itself last; syncing the file covers only its
// content.
uint32_t SyncFolder(const fs::path& folder) {
  UniqueHandle handle(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!handle) return FromErrno();
  return ::fsync(handle.Get()) == 0 ? kErrorSuccess : FromErrno();
}

// A resolver file that is a mount point (bind-mounted into a container or a namespace) cannot be
// renamed over; it is rewritten in place instead.
uint32_t WriteInPlace(const fs::path& path, std::string_view bytes) {
  // The file keeps its inode, owner and mode; only the bytes change.
  UniqueHandle file(::open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC));
  if (!file) return FromErrno();
  return WriteWhole(file.Get(), bytes);
}

// Makes `path` hold what the snapshot says: written beside it and moved over it.
uint32_t PutSnapshot(const fs::path& path, const Snapshot& snapshot) {
  if (snapshot.kind == Snapshot::Kind::kAbsent) {
    // Already gone counts as removed, so a repeated removal succeeds.
    return ::unlink(path.c_str()) == 0 || errno == ENOENT ? SyncFolder(path.parent_path())
                                                          : FromErrno();
  }
  const fs::path temporary = path.string() + kTemporarySuffix;
  // A run that was interrupted may have left this name behind, and both symlink and O_EXCL fail on
  // an existing one.
  if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) return FromErrno();
  if (snapshot.kind == Snapshot::Kind::kLink) {
    if (::symlink(snapshot.bytes.c_str(), temporary.c_str()) != 0) return FromErrno();
  } else {
    UniqueHandle file(
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) return FromErrno();
    // The umask does not apply to fchmod, so the file gets the exact mode. Until then it is 0600,
    // and no content has been written yet.
    uint32_t error = ::fchmod(file.Get(), snapshot.mode) == 0 ? kErrorSuccess : FromErrno();
    if (error == kErrorSuccess) error = WriteWhole(file.Get(), snapshot.bytes);
    if (error != kErrorSuccess) {
      ::unlink(temporary.c_str());
      return error;
    }
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    // Saved first, since unlink may overwrite errno.
    const int cause = errno;
    ::unlink(temporary.c_str());
    // rename reports EBUSY for a mount point. Only file content can be written in place; a link
    // still fails.
    if (cause == EBUSY && snapshot.kind == Snapshot::Kind::kFile) {
      return WriteInPlace(path, snapshot.bytes);
    }
    return Win32FromErrno(cause);
  }
  return SyncFolder(path.parent_path());
}

// Uses lstat so that a kept link counts even when its target cannot be reached, as with a relative
// target seen from the state folder.
bool Exists(const fs::path& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0;
}

}  // namespace

ResolverConfiguration::ResolverConfiguration(const SystemPaths& paths)
    : file_(paths.Root() / "etc/resolv.conf"),
      original_(paths.MachineState() / "resolver/resolv.conf.original"),
      absent_(paths.MachineState() / "resolver/resolv.conf.absent") {}

uint32_t ResolverConfiguration::UseServers(std::span<const IpAddress> servers) const {
  if (servers.empty()) return kErrorInvalidParameter;
  uint32_t error = MakeFolder(original_.parent_path(), kStateFolderMode);
  if (error == kErrorSuccess) error = MakeFolder(file_.parent_path(), kEtcFolderMode);
  if (error != kErrorSuccess) return error;
  // Kept once: a second policy change must not take our own file for the original.
  if (!Exists(original_) && !Exists(absent_)) {
    Snapshot original;
    if ((error = TakeSnapshot(file_, original)) != kErrorSuccess) return error;
    const bool absent = original.kind == Snapshot::Kind::kAbsent;
    // The marker is an empty file whose existence alone matters. It has to be of kind kFile, since
    // storing a kAbsent snapshot would delete the path instead.
    if (absent) original = {Snapshot::Kind::kFile, "", 0600};
    if ((error = PutSnapshot(absent ? absent_ : original_, original)) != kErrorSuccess) {
      return error;
    }
  }
  Snapshot generated{Snapshot::Kind::kFile,
                     "# Written by KivoVPN while its tunnel's DNS policy is in force; the previous "
                     "file comes back when it ends.\n",
                     kGeneratedFileMode};
  for (const auto& server : servers)
    generated.bytes += "nameserver " + FormatIpAddress(server) + "\n";
  // If the live path is a link, the rename replaces the link and leaves its target untouched.
  return PutSnapshot(file_, generated);
}

uint32_t ResolverConfiguration::Restore() const {
  if (Exists(absent_)) {
    // A default Snapshot is kAbsent, so this removes the generated file. The marker goes only
    // afterwards: if this step fails, a later call can try again.
    const uint32_t error = PutSnapshot(file_, Snapshot{});
    if (error != kErrorSuccess) return error;
    return PutSnapshot(absent_, Snapshot{});
  }
  Snapshot original;
  uint32_t error = TakeSnapshot(original_, original);
  // With nothing kept, `error` is success here and the live file is not touched.
  if (error != kErrorSuccess || original.kind == Snapshot::Kind::kAbsent) return error;
  if ((error = PutSnapshot(file_, original)) != kErrorSuccess) return error;
  // If only this removal fails, the kept copy stays and the next call restores the same content
  // once more.
  return PutSnapshot(original_, Snapshot{});
}

}  // namespace kivovpn::platform
