/*
 * Serves UDP and TCP on one address and port from a single thread, handing datagrams and
 * connections to the caller's handlers. Start makes both sockets inside the namespace and launches
 * Serve last, when the members it reads are set. Serve polls the stop event and the sockets
 * together and runs the handlers inline, so a slow handler holds up the other requests. LabStream
 * gives the stream handler bounded reads and writes on a connection whose handle Serve owns.
 */
#include "windows/runner/platform/network/testing/lab_request_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "windows/runner/platform/core/errno_mapping.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/network/testing/namespace_thread.h"

namespace kivovpn::platform {
namespace {

// Far above a lab round trip, far below a test's own time-out.
constexpr int kStreamWaitMs = 3000;
// Larger than the biggest UDP payload (65507 bytes over IPv4), so a datagram is not cut short.
constexpr size_t kMaxDatagram = 65536;

// The bound applies to one wait, so a transfer in several pieces gets the full time again for
// each. Ready can also mean an error or a hang-up, which the following recv or send reports.
bool WaitFor(int fd, short events) {
  pollfd p{fd, events, 0};
  for (;;) {
    const int ready = ::poll(&p, 1, kStreamWaitMs);
    if (ready < 0 && errno == EINTR) continue;
    return ready > 0;
  }
}

}  // namespace

// Collects pieces until the buffer is full: a 2-byte length may arrive as 1 + 1. On false
// (time-out, error or a close before the end) the buffer may be partly filled.
bool LabStream::ReadExact(std::span<uint8_t> buffer) {
  size_t got = 0;
  while (got < buffer.size()) {
    if (!WaitFor(handle_, POLLIN)) return false;
    // The accepted socket is a blocking one; MSG_DONTWAIT leaves the waiting to WaitFor, so a
    // false readiness leads to another bounded wait instead of a hang.
    const ssize_t n = ::recv(handle_, buffer.data() + got, buffer.size() - got, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

bool LabStream::Write(std::span<const uint8_t> data) {
  size_t sent = 0;
  while (sent < data.size()) {
    if (!WaitFor(handle_, POLLOUT)) return false;
    const ssize_t n =
        ::send(handle_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

std::unique_ptr<LabRequestServer> LabRequestServer::Start(const std::string& namespace_name,
                                                          const std::string& address, uint16_t port,
                                                          DatagramHandler on_datagram,
                                                          StreamHandler on_stream,
                                                          uint32_t& error) {
  sockaddr_storage local{};
  socklen_t length = 0;
  // Both pointers view the same storage, which is large enough for either family; the branch that
  // parses the text sets the family and the length.
  auto* v4 = reinterpret_cast<sockaddr_in*>(&local);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&local);
  if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    length = sizeof *v4;
  } else if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    length = sizeof *v6;
  } else {
    error = kErrorInvalidParameter;
    return nullptr;
  }
  std::unique_ptr<LabRequestServer> server(new LabRequestServer());
  server->on_datagram_ = std::move(on_datagram);
  server->on_stream_ = std::move(on_stream);
  // Made before the thread, which polls it from its first round.
  server->stop_ = UniqueHandle(::eventfd(0, EFD_CLOEXEC));
  if (!server->stop_) {
    error = SetLastErrorFromErrno();
    return nullptr;
  }
  // Sockets stay in the namespace they were made in; the serving thread needs no namespace.
  error = ResultInNamespaceThread(namespace_name, [&]() -> uint32_t {
    const int family = local.ss_family;
    const auto* where = reinterpret_cast<const sockaddr*>(&local);
    const int one = 1;
    server->udp_ = UniqueHandle(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    server->tcp_ = UniqueHandle(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // The address must be there already (an IPv6 one added with nodad, so it is not tentative).
    if (!server->udp_ || !server->tcp_ ||
        ::setsockopt(server->tcp_.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        ::bind(server->udp_.Get(), where, length) != 0 ||
        ::bind(server->tcp_.Get(), where, length) != 0 || ::listen(server->tcp_.Get(), 16) != 0) {
      return Win32FromErrno(errno);
    }
    return kErrorSuccess;
  });
  // The destructor copes with this half-built object: no thread was started, so there is nothing
  // to join.
  if (error != kErrorSuccess) return nullptr;
  // The raw pointer stays valid because the object is on the heap, cannot be copied, and joins the
  // thread in its destructor.
  server->thread_ = std::thread([s = server.get()] { s->Serve(); });
  return server;
}

LabRequestServer::~LabRequestServer() {
  const uint64_t one = 1;
  if (stop_ && ::write(stop_.Get(), &one, sizeof one) < 0) {
    // The stop event cannot fail to take one increment; nothing more to do.
  }
  // The join comes before the members are destroyed, so Serve does not poll closed handles. A
  // handler still running delays it until it returns.
  if (thread_.joinable()) thread_.join();
}

void LabRequestServer::Serve() {
  std::vector<uint8_t> buffer(kMaxDatagram);
  for (;;) {
    pollfd fds[3] = {{stop_.Get(), POLLIN, 0}, {udp_.Get(), POLLIN, 0}, {tcp_.Get(), POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before the sockets, so a stop wins over requests that are waiting at the same
    // moment.
    if (fds[0].revents != 0) return;
    if (fds[1].revents != 0) {
      sockaddr_storage from{};
      socklen_t from_length = sizeof from;
      const ssize_t n = ::recvfrom(udp_.Get(), buffer.data(), buffer.size(), 0,
                                   reinterpret_cast<sockaddr*>(&from), &from_length);
      // Zero is a valid result: an empty datagram reaches the handler too.
      if (n >= 0) {
        const auto reply =
            on_datagram_(std::span<const uint8_t>(buffer.data(), static_cast<size_t>(n)));
        // An optional holding an empty vector still sends a datagram, one with no payload.
        if (reply) {
          ::sendto(udp_.Get(), reply->data(), reply->size(), 0,
                   reinterpret_cast<const sockaddr*>(&from), from_length);
        }
      }
    }
    if (fds[2].revents != 0) {
      UniqueHandle peer(::accept4(tcp_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (peer) {
        // The stream only borrows the handle; `peer` closes the connection at the end of this
        // block, so a handler must not keep the stream.
        LabStream stream(peer.Get());
        on_stream_(stream);
      }
    }
  }
}

}  // namespace kivovpn::platform
