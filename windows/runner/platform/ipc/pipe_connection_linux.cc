#include "windows/runner/platform/ipc/pipe.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>

#include "windows/runner/platform/core/errno_mapping.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/ipc/pipe_peer_linux.h"

namespace kivovpn::platform {

std::unique_ptr<ProcessRef> PipeConnection::PeerProcess(uint32_t& pid) const {
  pid = 0;
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(socket_.Get(), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 ||
      credentials.pid <= 0) {
    return nullptr;
  }
  pid = static_cast<uint32_t>(credentials.pid);
  // Opened now, so only a process that already ran can stand for the peer.
  return OpenPeerProcess(socket_.Get(), pid, BootTicks());
}

uint32_t PipeConnection::Read(std::span<uint8_t> buffer, WaitHandle abort, uint64_t deadline) {
  return Transfer(buffer.data(), buffer.size(), false, abort, deadline);
}

uint32_t PipeConnection::Write(std::span<const uint8_t> buffer, WaitHandle abort,
                               uint64_t deadline) {
  // Transfer only reads from the bytes when it writes.
  return Transfer(const_cast<uint8_t*>(buffer.data()), buffer.size(), true, abort, deadline);
}

uint32_t PipeConnection::Transfer(uint8_t* data, size_t size, bool write, WaitHandle abort,
                                  uint64_t deadline) {
  size_t done = 0;
  while (done < size) {
    if (IsSignaled(abort)) return kErrorOperationAborted;
    if (deadline != 0 && clock_.NowMs() >= deadline) {
      return IsSignaled(abort) ? kErrorOperationAborted : kErrorTimeout;
    }
    // MSG_NOSIGNAL: a peer that went away is a broken pipe, not a signal that ends the process.
    const ssize_t moved =
        write ? ::send(socket_.Get(), data + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT)
              : ::recv(socket_.Get(), data + done, size - done, MSG_DONTWAIT);
    if (moved > 0) {
      done += static_cast<size_t>(moved);
      continue;
    }
    if (moved == 0) return kErrorBrokenPipe;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Win32FromErrno(errno);

    int wait_ms = -1;
    bool clipped = false;
    if (deadline != 0) {
      const uint64_t left = MsUntil(clock_, deadline);
      clipped = left > static_cast<uint64_t>(INT_MAX);
      wait_ms = clipped ? INT_MAX : static_cast<int>(left);
    }
    pollfd fds[] = {{socket_.Get(), static_cast<short>(write ? POLLOUT : POLLIN), 0},
                    {abort.handle, POLLIN, 0}};  // a negative descriptor is skipped by poll
    const int ready = ::poll(fds, 2, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return Win32FromErrno(errno);
    }
    if (ready == 0) {
      if (clipped) continue;
      return kErrorTimeout;
    }
    if (fds[1].revents != 0) return kErrorOperationAborted;
    // The socket is ready, or has an error or hang-up that the next call reports.
  }
  return kErrorSuccess;
}

}  // namespace kivovpn::platform
