#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>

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

// Connects to the name in the held folder and waits for the server's answer.
std::unique_ptr<PipeConnection> OpenBelow(const UniqueHandle& folder, const std::string& file_name,
                                          uint64_t deadline, const Clock& clock, uint32_t& error) {
  int connect_errno = 0;
  UniqueHandle socket = ConnectSocketBelow(folder.Get(), file_name, error, connect_errno);
  if (!socket) {
    if (connect_errno != 0) error = ConnectError(connect_errno);
    return nullptr;
  }
  error = AwaitAnswer(socket.Get(), deadline, clock);
  if (error != kErrorSuccess) return nullptr;
  return std::make_unique<PipeConnection>(std::move(socket), clock);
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
  const UniqueHandle folder = OpenPipeFolder(paths, PipeScope::kMachine, /*create=*/false, error);
  if (!folder) return nullptr;
  return OpenBelow(folder, *file_name, deadline, clock, error);
}

std::unique_ptr<PipeConnection> PipeClient::OpenUserPipe(const SystemPaths& paths,
                                                         std::string_view pipe_name,
                                                         uint32_t server_uid, uint64_t deadline,
                                                         const Clock& clock, uint32_t& error) {
  const std::optional<std::string> file_name = PipeFileName(pipe_name);
  if (!file_name) {
    error = kErrorInvalidName;
    return nullptr;
  }
  const UniqueHandle folder = OpenUserPipeFolderOf(paths, server_uid, error);
  if (!folder) return nullptr;
  return OpenBelow(folder, *file_name, deadline, clock, error);
}

}  // namespace kivovpn::platform
