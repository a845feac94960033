#include "windows/runner/platform/ipc/pipe.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "windows/runner/platform/core/errno_mapping.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/ipc/socket_peer_linux.h"

namespace kivovpn::platform {
namespace {

// One send, with a duplicate of `handle` beside the bytes when it is valid. MSG_NOSIGNAL: a peer
// that went away is a broken pipe, not a signal that ends the process.
ssize_t SendChunk(int socket, const uint8_t* data, size_t size, int handle) {
  const int flags = MSG_NOSIGNAL | MSG_DONTWAIT;
  if (handle < 0) return ::send(socket, data, size, flags);
  iovec part{const_cast<uint8_t*>(data), size};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(header), &handle, sizeof handle);
  return ::sendmsg(socket, &message, flags);
}

// One receive, keeping the handles that came with the bytes (never more than kMaxPassedHandles;
// the rest are closed here).
ssize_t ReceiveChunk(int socket, uint8_t* data, size_t size, std::vector<UniqueHandle>* handles) {
  if (handles == nullptr) return ::recv(socket, data, size, MSG_DONTWAIT);
  iovec part{data, size};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxPassedHandles)] = {};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  const ssize_t moved = ::recvmsg(socket, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  if (moved < 0) return moved;
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
       header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
    const size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int handle = -1;
      std::memcpy(&handle, CMSG_DATA(header) + i * sizeof(int), sizeof handle);
      UniqueHandle owned(handle);
      if (handles->size() < kMaxPassedHandles) handles->push_back(std::move(owned));
    }
  }
  return moved;
}

}  // namespace

std::unique_ptr<ProcessRef> PipeConnection::PeerProcess(uint32_t& pid) const {
  pid = PeerProcessId();
  if (pid == 0) return nullptr;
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

uint32_t PipeConnection::ReadWithHandles(std::span<uint8_t> buffer, WaitHandle abort,
                                         uint64_t deadline, std::vector<UniqueHandle>& handles) {
  return Transfer(buffer.data(), buffer.size(), false, abort, deadline, -1, &handles);
}

uint32_t PipeConnection::WriteWithHandle(std::span<const uint8_t> buffer, int handle,
                                         WaitHandle abort, uint64_t deadline) {
  if (handle < 0 || buffer.empty()) return kErrorInvalidParameter;
  return Transfer(const_cast<uint8_t*>(buffer.data()), buffer.size(), true, abort, deadline,
                  handle);
}

uint32_t PipeConnection::PeerProcessId() const {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(socket_.Get(), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return 0;
  return credentials.pid > 0 ? static_cast<uint32_t>(credentials.pid) : 0;
}

std::optional<uint32_t> PipeConnection::PeerUserId() const {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(socket_.Get(), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) {
    return std::nullopt;
  }
  return static_cast<uint32_t>(credentials.uid);
}

uint32_t PipeConnection::Transfer(uint8_t* data, size_t size, bool write, WaitHandle abort,
                                  uint64_t deadline, int pass_handle,
                                  std::vector<UniqueHandle>* received) {
  size_t done = 0;
  while (done < size) {
    // The abort is seen in the wait below: a transfer that can go at once goes without a look at
    // it, one that would wait never waits past it.
    if (deadline != 0 && clock_.NowMs() >= deadline) {
      return IsSignaled(abort) ? kErrorOperationAborted : kErrorTimeout;
    }
    const ssize_t moved = write ? SendChunk(socket_.Get(), data + done, size - done, pass_handle)
                                : ReceiveChunk(socket_.Get(), data + done, size - done, received);
    if (moved > 0) {
      done += static_cast<size_t>(moved);
      pass_handle = -1;  // passed with the first bytes that went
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
