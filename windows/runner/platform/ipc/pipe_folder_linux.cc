/*
 * Turns a pipe name into a file name and reaches the socket behind it through held descriptors
 * instead of repeated path lookups. A client validates the name first, then opens the folder,
 * which is checked on the very descriptor that is returned, and then connects below that
 * descriptor. Because later steps start from the held folder, swapping the path after the check
 * cannot redirect them. Failures come back as an empty result, and the functions with an `error`
 * parameter put the code there.
 */
#include "windows/runner/platform/ipc/pipe_folder_linux.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include "windows/runner/platform/core/errno_mapping.h"
#include "windows/runner/platform/core/lower_hex.h"
#include "windows/runner/platform/core/random.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/ipc/session_objects.h"

namespace kivovpn::platform {
namespace {

constexpr std::string_view kPipePrefix = "\\\\.\\pipe\\";
constexpr std::string_view kLockSuffix = ".lock";
constexpr std::string_view kBindSuffix = ".bind";
// One file name is at most 255 bytes, the lock file's included.
constexpr size_t kMaxFileName = 255 - kLockSuffix.size();
constexpr mode_t kFolderMode = 0755;
constexpr size_t kBindRandomBytes = 16;

bool EndsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Creates one missing folder with `mode` whatever the umask; an existing one is left as it is.
bool MakeFolder(const std::filesystem::path& path, mode_t mode, uint32_t& error) {
  // An existing entry passes whatever its type, owner or mode; OpenPipeFolder judges the final
  // folder afterwards.
  if (::mkdir(path.c_str(), mode) != 0) {
    if (errno == EEXIST) return true;
    error = Win32FromErrno(errno);
    return false;
  }
  // mkdir masks the mode with the umask: under 077, 0755 would become 0700 and other accounts
  // could not reach the sockets.
  if (::chmod(path.c_str(), mode) != 0) {
    error = Win32FromErrno(errno);
    return false;
  }
  return true;
}

// Opens a folder without following a symlink in its place (refused like an untrusted folder) and
// reads its status through the held descriptor.
UniqueHandle OpenFolderNoFollow(const std::filesystem::path& folder, struct stat& status,
                                uint32_t& error) {
  UniqueHandle handle(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!handle) {
    // With these flags a symlink or a plain file fails as ENOTDIR; a missing folder keeps its own
    // code, so callers can tell it from a refused one.
    error = errno == ENOTDIR || errno == ELOOP ? kErrorAccessDenied : Win32FromErrno(errno);
    return UniqueHandle();
  }
  if (::fstat(handle.Get(), &status) != 0) {
    error = Win32FromErrno(errno);
    return UniqueHandle();
  }
  return handle;
}

// Held and trusted, or empty with kErrorAccessDenied.
UniqueHandle TrustedOrRefused(UniqueHandle handle, bool trusted, uint32_t& error) {
  if (!trusted) {
    error = kErrorAccessDenied;
    return UniqueHandle();
  }
  error = kErrorSuccess;
  return handle;
}

}  // namespace

std::optional<std::string> PipeFileName(std::string_view pipe_name) {
  // substr clamps to the text's length, so a name shorter than the prefix just compares unequal.
  if (pipe_name.substr(0, kPipePrefix.size()) != kPipePrefix) return std::nullopt;
  const std::string_view name = pipe_name.substr(kPipePrefix.size());
  // The limit is 255 - 5 = 250 bytes, so a name of 250 still has a lock file name of exactly 255.
  if (name.empty() || name.size() > kMaxFileName || name == "." || name == "..") {
    return std::nullopt;
  }
  // A slash would lead out of the held folder, and a NUL would cut the name short once it is
  // passed as a C string.
  if (name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  if (EndsWith(name, kLockSuffix) || EndsWith(name, kBindSuffix)) return std::nullopt;
  return std::string(name);
}

std::string PipeLockFileName(const std::string& file_name) {
  return file_name + std::string(kLockSuffix);
}

std::optional<std::string> PipeBindFileName() {
  std::array<uint8_t, kBindRandomBytes> random{};
  // 16 random bytes give 32 hex digits, 37 characters with the suffix.
  if (!SecureRandomBytes(random)) return std::nullopt;
  return LowerHex(random) + std::string(kBindSuffix);
}

UniqueHandle OpenPipeFolder(const SystemPaths& paths, PipeScope scope, bool create,
                            uint32_t& error) {
  // `create` plays no part here: OpenSessionFolder alone decides the outcome for a user pipe.
  if (scope == PipeScope::kUser) {
    UniqueHandle folder;
    error = OpenSessionFolder(paths, folder);
    return folder;
  }
  const std::filesystem::path folder = paths.PipeFolder();
  if (create) {
    std::filesystem::path prefix;
    // Builds the path one level at a time, parents first: for /a/b it skips the root, then makes
    // /a and /a/b.
    for (const auto& part : folder) {
      prefix /= part;
      if (prefix == prefix.root_path()) continue;
      if (!MakeFolder(prefix, kFolderMode, error)) return UniqueHandle();
    }
  }
  struct stat status {};
  UniqueHandle handle = OpenFolderNoFollow(folder, status, error);
  if (!handle) return handle;
  // Whoever may write to the machine's folder could put a socket of their own in place of a
  // server's.
  return TrustedOrRefused(
      std::move(handle),
      S_ISDIR(status.st_mode) && status.st_uid == 0 && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0,
      error);
}

UniqueHandle OpenUserPipeFolderOf(const SystemPaths& paths, uint32_t owner, uint32_t& error) {
  struct stat status {};
  UniqueHandle handle = OpenFolderNoFollow(paths.SessionRun(owner), status, error);
  if (!handle) return handle;
  return TrustedOrRefused(std::move(handle),
                          S_ISDIR(status.st_mode) && status.st_uid == owner &&
                              (status.st_mode & (S_IWGRP | S_IWOTH)) == 0,
                          error);
}

// Descriptor 7 with child "x" gives "/proc/self/fd/7/x". The path is valid only while the
// descriptor stays open.
std::string DescriptorPath(int descriptor, std::string_view child) {
  std::string path = "/proc/self/fd/" + std::to_string(descriptor);
  if (!child.empty()) {
    path += '/';
    path += child;
  }
  return path;
}

UniqueHandle ConnectSocketBelow(int folder, const std::string& name, uint32_t& error,
                                int& connect_errno) {
  connect_errno = 0;
  // O_PATH with O_NOFOLLOW opens a symlink itself, which then fails the socket test and reads as
  // no socket file.
  const UniqueHandle node(::openat(folder, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat status {};
  if (!node || ::fstat(node.Get(), &status) != 0 || !S_ISSOCK(status.st_mode)) {
    error = !node && errno != ENOENT ? Win32FromErrno(errno) : kErrorFileNotFound;
    return UniqueHandle();
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = DescriptorPath(node.Get());
  // Always fits: the 14-character prefix, at most 10 digits and the NUL make 25 bytes, far below
  // the size of sun_path. `node` must stay open until connect returns, since the path names it by
  // number.
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  UniqueHandle socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!socket) {
    error = Win32FromErrno(errno);
    return UniqueHandle();
  }
  int connected;
  do {
    connected =
        ::connect(socket.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (connected != 0 && errno == EINTR);
  // `connect_errno` lets the client tell a connect failure from an earlier one: ConnectError reads
  // ECONNREFUSED as no server and EAGAIN, which a non-blocking connect gives on a full queue, as
  // busy.
  if (connected != 0) {
    connect_errno = errno;
    error = Win32FromErrno(errno);
    return UniqueHandle();
  }
  error = kErrorSuccess;
  return socket;
}

}  // namespace kivovpn::platform
