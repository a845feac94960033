#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "windows/runner/platform/core/errno_mapping.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/ipc/pipe.h"
#include "windows/runner/platform/ipc/pipe_folder_linux.h"

namespace kivovpn::platform {
namespace {

// How a refused connect reads to the caller of a pipe client.
uint32_t ConnectError(int error_number) {
  switch (error_number) {
    case ENOENT:
    case ECONNREFUSED:  // a socket left behind by a server that is gone
      return kErrorFileNotFound;
    case EAGAIN:  // the server's queue of new clients is full
      return kErrorPipeBusy;
    default:
      return Win32FromErrno(error_number);
  }
}

// Waits for the server's one-byte answer; kErrorSuccess when it took this client.
uint32_t AwaitAnswer(int socket, uint64_t deadline, const Clock& clock) {
  for (;;) {
    uint8_t answer = 0;
    const ssize_t got = ::recv(socket, &answer, 1, MSG_DONTWAIT);
    if (got == 1) {
      if (answer == kPipeAnswerConnected) return kErrorSuccess;
      return answer == kPipeAnswerDenied ? kErrorAccessDenied : kErrorPipeBusy;
    }
    // Closed without an answer: the server went away while this client waited.
    if (got == 0 || errno == ECONNRESET) return kErrorFileNotFound;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Win32FromErrno(errno);
    int wait_ms = -1;
    if (deadline != 0) {
      const uint64_t left = MsUntil(clock, deadline);
      if (left == 0) return kErrorTimeout;
      wait_ms = left > static_cast<uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(left);
    }
    pollfd one{socket, POLLIN, 0};
    if (::poll(&one, 1, wait_ms) < 0 && errno != EINTR) return Win32FromErrno(errno);
  }
}

}  // namespace

std::unique_ptr<PipeConnection> PipeClient::Open(const SystemPaths& paths,
                                                 std::string_view pipe_name, uint64_t deadline,
                                                 const Clock& clock, uint32_t& error) {
  const std::optional<std::string> file_name = PipeFileName(pipe_name);
  if (!file_name) {
    error = kErrorInvalidName;
    return nullptr;
  }
  const UniqueHandle folder = OpenPipeFolder(paths, /*create=*/false, error);
  if (!folder) return nullptr;

  // The socket is reached through a descriptor of its own: its real path may be longer than a
  // socket address can hold, and a symlink in its place is not followed.
  const UniqueHandle node(
      ::openat(folder.Get(), file_name->c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat status {};
  if (!node || ::fstat(node.Get(), &status) != 0 || !S_ISSOCK(status.st_mode)) {
    error = !node && errno != ENOENT ? Win32FromErrno(errno) : kErrorFileNotFound;
    return nullptr;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = DescriptorPath(node.Get());
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

  UniqueHandle socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!socket) {
    error = Win32FromErrno(errno);
    return nullptr;
  }
  int connected;
  do {
    connected =
        ::connect(socket.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (connected != 0 && errno == EINTR);
  if (connected != 0) {
    error = ConnectError(errno);
    return nullptr;
  }
  error = AwaitAnswer(socket.Get(), deadline, clock);
  if (error != kErrorSuccess) return nullptr;
  return std::make_unique<PipeConnection>(std::move(socket), clock);
}

}  // namespace kivovpn::platform
