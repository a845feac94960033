/*
 * Works below one held folder descriptor: OpenSessionFolder checks the folder, and locking,
 * listening and connecting then use that descriptor instead of looking the folder's path up again.
 * A server takes its lock, listens, then calls AcceptSessionSocket until no client waits; a client
 * connects, and either end can ask OpenSocketPeer for the process at the other. Output handles are
 * reset on entry, so a handle from an earlier call does not outlive a failed one.
 */
#include "windows/runner/platform/ipc/session_objects.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "windows/runner/platform/core/errno_mapping.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/files/linked_lock_linux.h"
#include "windows/runner/platform/files/machine_lock.h"
#include "windows/runner/platform/ipc/pipe_folder_linux.h"
#include "windows/runner/platform/ipc/socket_peer_linux.h"

namespace kivovpn::platform {
namespace {

constexpr mode_t kSessionFolderMode = 0700;
constexpr mode_t kSessionSocketMode = 0600;
constexpr int kBacklog = 8;

// The variable counts only under the machine root and only as an absolute path. Otherwise the
// folder follows from the effective uid, the same one the ownership check compares with.
std::filesystem::path SessionFolderPath(const SystemPaths& paths) {
  if (paths.IsMachineRoot()) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] == '/') return runtime;
  }
  return paths.SessionRun(static_cast<uint32_t>(::geteuid()));
}

// A socket address that reaches `name` below the held folder, whatever the folder path's length.
sockaddr_un AddressBelow(const UniqueHandle& folder, const std::string& name) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path goes through the descriptor because sun_path has room for only 108 bytes, which a
  // long folder path could exceed.
  const std::string path = DescriptorPath(folder.Get(), name);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

}  // namespace

uint32_t OpenSessionFolder(const SystemPaths& paths, UniqueHandle& folder) {
  folder.Reset();
  const std::filesystem::path path = SessionFolderPath(paths);
  // mkdir leaves an existing folder's owner and mode alone, so EEXIST settles nothing: the checks
  // below decide whether it is accepted.
  if (::mkdir(path.c_str(), kSessionFolderMode) != 0 && errno != EEXIST) {
    return Win32FromErrno(errno);
  }
  UniqueHandle opened(::open(path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!opened) return errno == ENOTDIR || errno == ELOOP ? kErrorAccessDenied : Win32FromErrno(errno);
  struct stat status {};
  if (::fstat(opened.Get(), &status) != 0) return Win32FromErrno(errno);
  // Tested on the open descriptor, so the folder checked is the one handed out even if the path is
  // renamed meanwhile. Mode 0750 leaves 050 under the group and others mask and is refused; 0700
  // leaves 0.
  if (!S_ISDIR(status.st_mode) || status.st_uid != ::geteuid() ||
      (status.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    return kErrorAccessDenied;
  }
  folder = std::move(opened);
  return kErrorSuccess;
}

uint32_t TakeSessionLock(const UniqueHandle& folder, std::string_view name, UniqueHandle& lock) {
  lock.Reset();
  if (!IsValidMachineLockName(name)) return kErrorInvalidName;
  uint32_t error = kErrorSuccess;
  lock = TakeLinkedLock(folder.Get(), std::string(name).c_str(), error);
  if (!lock) return error == kErrorLockViolation ? kErrorAlreadyExists : error;
  return kErrorSuccess;
}

uint32_t ListenSessionSocket(const UniqueHandle& folder, std::string_view name,
                             UniqueHandle& listener) {
  listener.Reset();
  if (!IsValidMachineLockName(name)) return kErrorInvalidName;
  const std::optional<std::string> bind_name = PipeBindFileName();
  if (!bind_name) return kErrorGenFailure;
  UniqueHandle socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!socket) return Win32FromErrno(errno);
  // Bound under a fresh name, made the user's alone, and only then put at the name, so that no
  // client ever finds it with other permissions.
  const sockaddr_un address = AddressBelow(folder, *bind_name);
  if (::bind(socket.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return Win32FromErrno(errno);
  }
  const std::string final_name(name);
  // The order matters: bind makes the file with a mode that depends on the umask, and a client
  // that found the name before listen would be refused. The rename replaces an older socket in one
  // step, so the name is not missing in between.
  if (::fchmodat(folder.Get(), bind_name->c_str(), kSessionSocketMode, 0) != 0 ||
      ::listen(socket.Get(), kBacklog) != 0 ||
      ::renameat(folder.Get(), bind_name->c_str(), folder.Get(), final_name.c_str()) != 0) {
    // Read before unlinkat, which may change errno.
    const uint32_t error = Win32FromErrno(errno);
    ::unlinkat(folder.Get(), bind_name->c_str(), 0);
    return error;
  }
  listener = std::move(socket);
  return kErrorSuccess;
}

uint32_t AcceptSessionSocket(const UniqueHandle& listener, UniqueHandle& client) {
  client.Reset();
  for (;;) {
    // On Linux an accepted socket does not take over the listener's non-blocking flag, so it is
    // asked for again.
    const int accepted = ::accept4(listener.Get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (accepted >= 0) {
      client = UniqueHandle(accepted);
      return kErrorSuccess;
    }
    // A client that gave up while queued is skipped and the next one tried. The loop relies on a
    // non-blocking listener: an empty queue then gives EAGAIN instead of a wait.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? kErrorNoMoreItems : Win32FromErrno(errno);
  }
}

uint32_t ConnectSessionSocket(const UniqueHandle& folder, std::string_view name,
                              UniqueHandle& socket) {
  socket.Reset();
  if (!IsValidMachineLockName(name)) return kErrorInvalidName;
  int connect_errno = 0;
  uint32_t error = kErrorSuccess;
  // The raw errno is wanted beside the Win32 code because two causes, no file at the name and a
  // file nobody listens on, become one answer.
  socket = ConnectSocketBelow(folder.Get(), std::string(name), error, connect_errno);
  // A socket left behind by a server that is gone refuses.
  if (connect_errno == ECONNREFUSED || connect_errno == ENOENT) return kErrorFileNotFound;
  return error;
}

std::unique_ptr<ProcessRef> OpenSocketPeer(const UniqueHandle& socket) {
  // Taken before the credentials are read, so it is no later than the moment the pid was obtained.
  const uint64_t now = BootTicks();
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(socket.Get(), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 ||
      credentials.pid <= 0) {
    return nullptr;
  }
  return OpenPeerProcess(socket.Get(), static_cast<uint32_t>(credentials.pid), now);
}

}  // namespace kivovpn::platform
