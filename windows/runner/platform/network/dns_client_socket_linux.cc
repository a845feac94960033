/*
 * Wraps one non-blocking Linux socket so that its callers see plain blocking calls that return
 * Win32 codes. Open makes the socket and sets its interface binding and mark before handing it
 * out, so no packet can leave without them. Connect must succeed before the send and receive
 * calls, which name no peer. They share WaitReady, which measures the time left against the same
 * absolute deadline on every pass, so retries and partial transfers do not stretch a call's limit.
 */
#include "windows/runner/platform/network/dns_client_socket.h"

#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "windows/runner/platform/core/errno_mapping.h"
#include "windows/runner/platform/core/win32_error.h"

namespace kivovpn::platform {
namespace {

struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

// Any family other than IPv4 is written as IPv6. The port is turned into network order, while the
// address bytes are copied as they stand and so must already be in that order.
SocketAddress ToSocketAddress(const DnsServerAddress& server) {
  SocketAddress out;
  if (server.address.family == IpFamily::kIpv4) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&out.storage);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(server.port);
    std::memcpy(&v4->sin_addr, server.address.bytes.data(), 4);
    out.length = sizeof *v4;
  } else {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(server.port);
    v6->sin6_scope_id = server.scope_id;
    std::memcpy(&v6->sin6_addr, server.address.bytes.data(), 16);
    out.length = sizeof *v6;
  }
  return out;
}

// Readiness from poll is a hint: the call after it can still find nothing to do, and the loops
// then wait again.
bool WouldBlock(int error_number) { return error_number == EAGAIN || error_number == EWOULDBLOCK; }

}  // namespace

std::unique_ptr<DnsClientSocket> DnsClientSocket::Open(IpFamily family, DnsSocketKind kind,
                                                       uint32_t interface_index, uint32_t mark,
                                                       uint32_t& error) {
  // The upper bound keeps the cast to int below from turning a large index negative.
  if (interface_index == 0 || interface_index > INT_MAX) {
    error = kErrorInvalidParameter;
    return nullptr;
  }
  const int domain = family == IpFamily::kIpv4 ? AF_INET : AF_INET6;
  const int type = kind == DnsSocketKind::kDatagram ? SOCK_DGRAM : SOCK_STREAM;
  // Both flags are set as the socket is made. A later fcntl would leave a gap in which another
  // thread's fork and exec could inherit it.
  UniqueHandle handle(::socket(domain, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!handle) {
    error = SetLastErrorFromErrno();
    return nullptr;
  }
  // The kernel takes any index for the binding; a missing interface is told apart here.
  char name[IF_NAMESIZE] = {};
  if (::if_indextoname(interface_index, name) == nullptr) {
    error = errno == ENXIO || errno == ENODEV ? kErrorNotFound : SetLastErrorFromErrno();
    return nullptr;
  }
  // Binding to the device (by index, so a rename cannot slip in), not IP_UNICAST_IF: on Linux
  // only the binding holds for the connect's route lookup of both kinds and for what comes back.
  const int index = static_cast<int>(interface_index);
  if (::setsockopt(handle.Get(), SOL_SOCKET, SO_BINDTOIFINDEX, &index, sizeof index) != 0) {
    error = SetLastErrorFromErrno();
    return nullptr;
  }
  // A refused mark, for instance for lack of CAP_NET_ADMIN, fails the whole call instead of
  // yielding an unmarked socket.
  if (::setsockopt(handle.Get(), SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) {
    error = SetLastErrorFromErrno();
    return nullptr;
  }
  error = kErrorSuccess;
  return std::unique_ptr<DnsClientSocket>(new DnsClientSocket(std::move(handle), kind));
}

// A deadline that has already passed gives kErrorTimeout even if the socket is ready.
uint32_t DnsClientSocket::WaitReady(short events, const Clock& clock, uint64_t deadline) const {
  for (;;) {
    const uint64_t left = MsUntil(clock, deadline);
    if (left == 0) return kErrorTimeout;
    pollfd p{handle_.Get(), events, 0};
    // poll takes an int, so 3,000,000,000 ms left is cut to 2,147,483,647. When poll then returns
    // 0, the loop measures again and waits for the rest.
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<uint64_t>(left, INT_MAX)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return SetLastErrorFromErrno();
    }
    // Errors and hang-ups count as ready: the call that follows reports them.
    if (ready > 0) return kErrorSuccess;
  }
}

uint32_t DnsClientSocket::Connect(const DnsServerAddress& server, const Clock& clock,
                                  uint64_t deadline) {
  const SocketAddress peer = ToSocketAddress(server);
  // For a datagram socket this records the peer and returns at once, after which the kernel
  // delivers datagrams from that peer alone. A stream socket normally reports EINPROGRESS.
  if (::connect(handle_.Get(), reinterpret_cast<const sockaddr*>(&peer.storage), peer.length) ==
      0) {
    return kErrorSuccess;
  }
  if (errno != EINPROGRESS) return SetLastErrorFromErrno();
  if (const uint32_t waited = WaitReady(POLLOUT, clock, deadline); waited != kErrorSuccess) {
    return waited;
  }
  // A refused connection also makes the socket writable, so SO_ERROR decides how the attempt
  // ended.
  int failure = 0;
  socklen_t size = sizeof failure;
  if (::getsockopt(handle_.Get(), SOL_SOCKET, SO_ERROR, &failure, &size) != 0) {
    return SetLastErrorFromErrno();
  }
  return failure == 0 ? kErrorSuccess : Win32FromErrno(failure);
}

// Empty data succeeds without a send. After a failure on a stream, part of the data may already be
// out, and the caller is not told how much.
uint32_t DnsClientSocket::Send(std::span<const uint8_t> data, const Clock& clock,
                               uint64_t deadline) {
  size_t sent = 0;
  while (sent < data.size()) {
    if (const uint32_t waited = WaitReady(POLLOUT, clock, deadline); waited != kErrorSuccess) {
      return waited;
    }
    // Without MSG_NOSIGNAL, writing to a closed stream would raise SIGPIPE, which ends the process
    // by default. With 600 of 1000 bytes sent, the next pass offers the 400 from offset 600.
    const ssize_t n = ::send(handle_.Get(), data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR || WouldBlock(errno)) continue;
      return SetLastErrorFromErrno();
    }
    if (kind_ == DnsSocketKind::kDatagram && static_cast<size_t>(n) != data.size()) {
      return kErrorWriteFault;
    }
    sent += static_cast<size_t>(n);
  }
  return kErrorSuccess;
}

// An empty datagram is a success with `received` 0, so the return code tells it from a failure. A
// datagram of 700 bytes for a buffer of 512 is used up by the failed call.
uint32_t DnsClientSocket::ReceiveDatagram(std::span<uint8_t> buffer, size_t& received,
                                          const Clock& clock, uint64_t deadline) {
  received = 0;
  for (;;) {
    if (const uint32_t waited = WaitReady(POLLIN, clock, deadline); waited != kErrorSuccess) {
      return waited;
    }
    const ssize_t n = ::recv(handle_.Get(), buffer.data(), buffer.size(), MSG_TRUNC);
    if (n < 0) {
      if (errno == EINTR || WouldBlock(errno)) continue;
      return SetLastErrorFromErrno();
    }
    // With MSG_TRUNC the datagram's own length comes back, so a cut one is seen.
    if (static_cast<size_t>(n) > buffer.size()) return kErrorMoreData;
    received = static_cast<size_t>(n);
    return kErrorSuccess;
  }
}

uint32_t DnsClientSocket::ReceiveExact(std::span<uint8_t> buffer, const Clock& clock,
                                       uint64_t deadline) {
  size_t got = 0;
  while (got < buffer.size()) {
    if (const uint32_t waited = WaitReady(POLLIN, clock, deadline); waited != kErrorSuccess) {
      return waited;
    }
    // Asking for just the missing bytes leaves whatever follows queued for the next call.
    const ssize_t n = ::recv(handle_.Get(), buffer.data() + got, buffer.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR || WouldBlock(errno)) continue;
      return SetLastErrorFromErrno();
    }
    // The loop does not ask for zero bytes, so 0 here means the peer closed. Bytes read before
    // that stay in the buffer.
    if (n == 0) return kErrorHandleEof;
    got += static_cast<size_t>(n);
  }
  return kErrorSuccess;
}

}  // namespace kivovpn::platform
