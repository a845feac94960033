/*
 * Makes lab traffic and checks that it arrives: single-byte round trips against an echo server,
 * and bulk streams or datagrams taken by a sink. The servers create their sockets on a short-lived
 * thread inside the named namespace and then serve them from a thread of their own, while the
 * client functions use the namespace of the calling thread. LabEchoServer runs until its stop
 * event is written; LabSink has no such event and ends when its data is complete or its bound
 * passes. Address parsing and deadline waits are shared by both sides.
 */
#include "windows/runner/platform/network/testing/lab_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "windows/runner/platform/core/errno_mapping.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/network/testing/namespace_thread.h"

namespace kivovpn::platform {
namespace {

// Safety bound on an echo that never comes: far above a lab round trip, far below the test's own.
constexpr std::chrono::milliseconds kReceiveBound{10000};
// One SYN retry: a dropped connect fails in a few seconds instead of two minutes.
constexpr int kSynRetries = 1;

// An IPv4 or IPv6 socket address from its text.
struct LabAddress {
  // Large enough and aligned for either family.
  sockaddr_storage storage{};
  // The size of the address really stored, which connect and bind need, not the size of the
  // storage.
  socklen_t length = 0;
  int family = AF_UNSPEC;
};

// Tries IPv4 first, then IPv6. On failure `out` keeps its length of 0 and AF_UNSPEC, provided it
// was fresh; host names are not resolved.
bool ParseAddress(const std::string& address, uint16_t port, LabAddress& out) {
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out.storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
  if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    out.length = sizeof *v4;
  } else if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    out.length = sizeof *v6;
  } else {
    return false;
  }
  out.family = out.storage.ss_family;
  return true;
}

// Waits until the socket is ready for `events` or the deadline passes.
uint32_t WaitReady(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // Computed anew in each round, so signals that interrupt the poll do not lengthen the total
    // wait. Less than a whole millisecond left counts as a time-out.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return kErrorTimeout;
    pollfd p{fd, events, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    // Ready includes errors and hang-ups; the caller's next socket call finds out which it was.
    if (ready > 0) return kErrorSuccess;
    if (ready < 0 && errno != EINTR) return SetLastErrorFromErrno();
  }
}

// The socket, made under the trip's file-system uid (the owner the packet filter matches).
UniqueHandle MakeSocket(const LabTrip& trip, int family, uint32_t& error) {
  const bool tcp = trip.protocol == LabProtocol::kTcp;
  // setfsuid changes only the calling thread and returns the previous uid, which is what gets
  // restored below. The uid matters just while the socket is created.
  const int saved = trip.uid ? ::setfsuid(*trip.uid) : 0;
  UniqueHandle s(
      ::socket(family, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  // errno is read before the uid is restored, so that the second call cannot disturb it.
  error = s ? kErrorSuccess : SetLastErrorFromErrno();
  if (trip.uid) ::setfsuid(static_cast<uid_t>(saved));
  return s;
}

}  // namespace

uint32_t LabRoundTrip(LabProtocol protocol, const std::string& address, uint16_t port,
                      std::optional<uint32_t> mark) {
  LabTrip trip;
  trip.protocol = protocol;
  trip.address = address;
  trip.port = port;
  trip.mark = mark;
  trip.bound = kReceiveBound;
  return LabRoundTrip(trip);
}

uint32_t LabRoundTrip(const LabTrip& trip) {
  LabAddress peer;
  if (!ParseAddress(trip.address, trip.port, peer)) return kErrorInvalidParameter;
  // One deadline covers both waits: with a bound of 10000 ms, a connect that takes 3000 ms leaves
  // 7000 ms for the echo.
  const auto deadline = std::chrono::steady_clock::now() + trip.bound;
  uint32_t error = 0;
  UniqueHandle s = MakeSocket(trip, peer.family, error);
  if (!s) return error;
  // Set before the connect, so that the first packet and its route lookup already carry the mark.
  if (trip.mark &&
      ::setsockopt(s.Get(), SOL_SOCKET, SO_MARK, &*trip.mark, sizeof *trip.mark) != 0) {
    return SetLastErrorFromErrno();
  }
  if (trip.protocol == LabProtocol::kTcp) {
    ::setsockopt(s.Get(), IPPROTO_TCP, TCP_SYNCNT, &kSynRetries, sizeof kSynRetries);
  }
  // For UDP this only fixes the peer and finishes at once. For TCP on a non-blocking socket,
  // EINPROGRESS is the normal answer and the result comes later.
  if (::connect(s.Get(), reinterpret_cast<const sockaddr*>(&peer.storage), peer.length) != 0) {
    if (errno != EINPROGRESS) return SetLastErrorFromErrno();
    if (const uint32_t waited = WaitReady(s.Get(), POLLOUT, deadline); waited != kErrorSuccess) {
      return waited;
    }
    // The socket turns writable whether the connect succeeded or failed; SO_ERROR tells the two
    // apart.
    int failure = 0;
    socklen_t size = sizeof failure;
    ::getsockopt(s.Get(), SOL_SOCKET, SO_ERROR, &failure, &size);
    if (failure != 0) return Win32FromErrno(failure);
  }
  const char byte = 'k';
  if (::send(s.Get(), &byte, 1, MSG_NOSIGNAL) != 1) return SetLastErrorFromErrno();
  if (const uint32_t waited = WaitReady(s.Get(), POLLIN, deadline); waited != kErrorSuccess) {
    return waited;
  }
  char echo = 0;
  const ssize_t got = ::recv(s.Get(), &echo, 1, 0);
  if (got < 0) return SetLastErrorFromErrno();
  // A peer that closed without answering (0 bytes) and a wrong byte both give kErrorHandleEof.
  return got == 1 && echo == byte ? kErrorSuccess : kErrorHandleEof;
}

std::unique_ptr<LabEchoServer> LabEchoServer::Start(const std::string& namespace_name,
                                                    uint16_t port, uint32_t& error) {
  std::unique_ptr<LabEchoServer> server(new LabEchoServer());
  server->stop_ = UniqueHandle(::eventfd(0, EFD_CLOEXEC));
  if (!server->stop_) {
    error = SetLastErrorFromErrno();
    return nullptr;
  }
  // The namespace is entered by a short-lived thread: sockets stay in the namespace they were
  // made in, and the test's own threads stay where they are.
  std::promise<uint32_t> made;
  // The promise and the server are captured by reference, which holds because the thread is joined
  // before Start goes on.
  std::thread maker([&] {
    UniqueHandle ns(::open(("/run/netns/" + namespace_name).c_str(), O_RDONLY | O_CLOEXEC));
    if (!ns || ::setns(ns.Get(), CLONE_NEWNET) != 0) {
      made.set_value(Win32FromErrno(errno));
      return;
    }
    const int one = 1;
    // Makes the TCP and UDP sockets of one family. IPV6_V6ONLY has to be set before the bind to
    // have effect, and packet info is requested before it so that even the first datagram carries
    // its destination address. The chain stops at the first failing step, whose errno the caller
    // reports.
    const auto open_pair = [&](const char* any, UniqueHandle& tcp, UniqueHandle& udp) {
      LabAddress local;
      ParseAddress(any, port, local);
      const bool v6 = local.family == AF_INET6;
      const auto* where = reinterpret_cast<const sockaddr*>(&local.storage);
      tcp = UniqueHandle(::socket(local.family, SOCK_STREAM | SOCK_CLOEXEC, 0));
      udp = UniqueHandle(::socket(local.family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      // The IPv6 sockets keep to IPv6, so the IPv4 ones can hold the same port.
      return tcp && udp &&
             (!v6 || (::setsockopt(tcp.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) == 0 &&
                      ::setsockopt(udp.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) == 0)) &&
             ::setsockopt(tcp.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 &&
             ::bind(tcp.Get(), where, local.length) == 0 && ::listen(tcp.Get(), 16) == 0 &&
             ::setsockopt(udp.Get(), v6 ? IPPROTO_IPV6 : IPPROTO_IP,
                          v6 ? IPV6_RECVPKTINFO : IP_PKTINFO, &one, sizeof one) == 0 &&
             ::bind(udp.Get(), where, local.length) == 0;
    };
    // The constant addresses always parse, so open_pair does not look at that result.
    if (!open_pair("0.0.0.0", server->tcp_, server->udp_) ||
        !open_pair("::", server->tcp6_, server->udp6_)) {
      made.set_value(Win32FromErrno(errno));
      return;
    }
    made.set_value(kErrorSuccess);
  });
  maker.join();
  // Each path of the maker sets the value exactly once, so this does not block after the join.
  error = made.get_future().get();
  if (error != kErrorSuccess) return nullptr;
  // Started last, because Serve reads all five handles without a lock.
  server->thread_ = std::thread([s = server.get()] { s->Serve(); });
  return server;
}

LabEchoServer::~LabEchoServer() {
  const uint64_t one = 1;
  if (stop_ && ::write(stop_.Get(), &one, sizeof one) < 0) {
    // The stop event cannot fail to take one increment; nothing more to do.
  }
  // Serve may first have to finish an accepted connection, whose receive can take up to two
  // seconds.
  if (thread_.joinable()) thread_.join();
}

void LabEchoServer::EchoDatagram(const UniqueHandle& udp) {
  // The answer leaves from the address the datagram came to (a connected UDP client drops a
  // reply from any other source), which routing alone would not pick for a loopback address.
  sockaddr_storage from{};
  char byte = 0;
  iovec data{&byte, 1};
  // Sized for the larger of the two structures: in6_pktinfo has 20 bytes, in_pktinfo 12.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in6_pktinfo))] = {};
  msghdr message{};
  message.msg_name = &from;
  message.msg_namelen = sizeof from;
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  // The same message is used for the reply: the call fills in the sender, the control data and
  // their lengths. Errors and empty datagrams are dropped, and of a longer datagram only the first
  // byte is echoed.
  if (::recvmsg(udp.Get(), &message, 0) != 1) return;
  bool answered_address = false;
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      auto* info = reinterpret_cast<in_pktinfo*>(CMSG_DATA(c));
      info->ipi_spec_dst = info->ipi_addr;
      // Index 0 leaves the choice of interface to routing instead of tying the answer to the one
      // the datagram came in on.
      info->ipi_ifindex = 0;
      answered_address = true;
    }
    if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
      // IPv6 uses the one address field for both directions, so only the index needs clearing.
      reinterpret_cast<in6_pktinfo*>(CMSG_DATA(c))->ipi6_ifindex = 0;
      answered_address = true;
    }
  }
  // Without packet info the reply goes out with no control data, and the kernel picks the source
  // address.
  if (!answered_address) {
    message.msg_control = nullptr;
    message.msg_controllen = 0;
  }
  ::sendmsg(udp.Get(), &message, 0);
}

void LabEchoServer::Serve() {
  for (;;) {
    pollfd fds[5] = {{stop_.Get(), POLLIN, 0},
                     {tcp_.Get(), POLLIN, 0},
                     {udp_.Get(), POLLIN, 0},
                     {tcp6_.Get(), POLLIN, 0},
                     {udp6_.Get(), POLLIN, 0}};
    if (::poll(fds, 5, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents != 0) return;
    for (const UniqueHandle* tcp : {&tcp_, &tcp6_}) {
      // Maps the socket to its slot in `fds`: 1 for IPv4, 3 for IPv6. The order of the array and
      // these numbers must change together.
      if (fds[tcp == &tcp_ ? 1 : 3].revents == 0) continue;
      UniqueHandle peer(::accept4(tcp->Get(), nullptr, nullptr, SOCK_CLOEXEC));
      // A peer that never sends must not hold up every other echo.
      const timeval wait{2, 0};
      if (peer) ::setsockopt(peer.Get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
      char byte = 0;
      // One byte per connection: `peer` closes at the end of the round, so a client must connect
      // again for another echo.
      if (peer && ::recv(peer.Get(), &byte, 1, 0) == 1) ::send(peer.Get(), &byte, 1, MSG_NOSIGNAL);
    }
    if (fds[2].revents != 0) EchoDatagram(udp_);
    if (fds[4].revents != 0) EchoDatagram(udp6_);
  }
}

namespace {

// UDP segmentation on send, for kernel headers older than the kernels that have it.
#ifndef UDP_SEGMENT
constexpr int UDP_SEGMENT = 103;
#endif

// Makes, binds (and for TCP, listens on) the sink's socket inside its namespace.
uint32_t MakeSinkSocket(const LabSinkOptions& options, UniqueHandle& out) {
  LabAddress local;
  // Parsed before a thread enters the namespace, so bad text fails without touching it.
  if (!ParseAddress(options.address, options.port, local)) return kErrorInvalidParameter;
  return ResultInNamespaceThread(options.namespace_name, [&]() -> uint32_t {
    const bool tcp = options.protocol == LabProtocol::kTcp;
    UniqueHandle s(::socket(local.family, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0));
    // Room for a burst: the test checks that nothing is lost on the way, not in this socket.
    const int buffer = 16 << 20;
    const int one = 1;
    // SO_RCVBUFFORCE may exceed the system's receive buffer limit, which plain SO_RCVBUF may not,
    // but it needs CAP_NET_ADMIN. The value is 16 * 1048576 = 16777216 bytes.
    if (!s || ::setsockopt(s.Get(), SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer) != 0 ||
        ::setsockopt(s.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        ::bind(s.Get(), reinterpret_cast<const sockaddr*>(&local.storage), local.length) != 0 ||
        (tcp && ::listen(s.Get(), 1) != 0)) {
      return Win32FromErrno(errno);
    }
    // Handed over only when each step has worked; on failure the local handle closes the socket
    // and `out` is untouched.
    out = std::move(s);
    return kErrorSuccess;
  });
}

}  // namespace

std::unique_ptr<LabSink> LabSink::Start(const LabSinkOptions& options, uint32_t& error) {
  std::unique_ptr<LabSink> sink(new LabSink());
  error = MakeSinkSocket(options, sink->socket_);
  if (error != kErrorSuccess) return nullptr;
  // The options are copied into the thread, since the caller's object may be gone before Take
  // ends.
  sink->thread_ = std::thread([s = sink.get(), options] { s->Take(options); });
  return sink;
}

// With no way to cut Take short, destroying a sink that gets no data waits until the bound has
// passed.
LabSink::~LabSink() { Wait(); }

void LabSink::Wait() {
  // Take fills the results without a lock, so read them only after this join. A second call finds
  // nothing to join and returns at once.
  if (thread_.joinable()) thread_.join();
}

void LabSink::Take(const LabSinkOptions& options) {
  // Counted from the start of the thread and shared by the whole transfer, not renewed for each
  // receive.
  const auto deadline = std::chrono::steady_clock::now() + options.bound;
  std::vector<uint8_t> buffer(65536);
  if (options.protocol == LabProtocol::kUdp) {
    // Ends at the wanted count or at the deadline, so a shorter list tells the test that datagrams
    // were lost. A count of 0 returns at once.
    while (datagrams_.size() < options.datagrams &&
           WaitReady(socket_.Get(), POLLIN, deadline) == kErrorSuccess) {
      const ssize_t got = ::recv(socket_.Get(), buffer.data(), buffer.size(), 0);
      // An empty datagram is kept as an empty entry and counts; a failed receive is skipped and
      // the wait goes on.
      if (got >= 0) datagrams_.emplace_back(buffer.begin(), buffer.begin() + got);
    }
    return;
  }
  // The listening socket turns readable when a connection is waiting, so the accept has one to
  // take. Only this first connection is read.
  if (WaitReady(socket_.Get(), POLLIN, deadline) != kErrorSuccess) return;
  const UniqueHandle peer(::accept4(socket_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
  while (peer && WaitReady(peer.Get(), POLLIN, deadline) == kErrorSuccess) {
    const ssize_t got = ::recv(peer.Get(), buffer.data(), buffer.size(), 0);
    // 0 means that the sender closed, the normal end. What arrived before a close, an error or the
    // deadline stays in stream_.
    if (got <= 0) return;
    stream_.insert(stream_.end(), buffer.begin(), buffer.begin() + got);
  }
}

uint32_t LabSendStream(const std::string& address, uint16_t port, std::span<const uint8_t> bytes) {
  LabAddress peer;
  if (!ParseAddress(address, port, peer)) return kErrorInvalidParameter;
  const UniqueHandle s(::socket(peer.family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s) return SetLastErrorFromErrno();
  if (::connect(s.Get(), reinterpret_cast<const sockaddr*>(&peer.storage), peer.length) != 0) {
    return SetLastErrorFromErrno();
  }
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a connection closed by the peer into an error code instead of a SIGPIPE
    // that would end the test process.
    const ssize_t sent = ::send(s.Get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return SetLastErrorFromErrno();
    }
    // The kernel may take only part: of 100000 bytes with 60000 accepted, the next round sends the
    // last 40000.
    bytes = bytes.subspan(static_cast<size_t>(sent));
  }
  // Success means that the kernel took all the bytes. The handle closes on return, and the
  // receiver sees that as the end of the stream.
  return kErrorSuccess;
}

uint32_t LabSendDatagrams(const std::string& address, uint16_t port,
                          std::span<const std::vector<uint8_t>> datagrams, size_t per_send) {
  LabAddress peer;
  // A per_send of 0 is refused because the loop below would never advance.
  if (!ParseAddress(address, port, peer) || per_send == 0) return kErrorInvalidParameter;
  const UniqueHandle s(::socket(peer.family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!s) return SetLastErrorFromErrno();
  if (::connect(s.Get(), reinterpret_cast<const sockaddr*>(&peer.storage), peer.length) != 0) {
    return SetLastErrorFromErrno();
  }
  std::vector<uint8_t> joined;
  for (size_t first = 0; first < datagrams.size(); first += per_send) {
    // The last group takes what is left: 10 datagrams with per_send 4 go out as 4, 4 and 2.
    const std::span<const std::vector<uint8_t>> group =
        datagrams.subspan(first, std::min(per_send, datagrams.size() - first));
    joined.clear();
    // Segmentation works on one contiguous payload, so the group is joined here and the kernel
    // cuts it apart again.
    for (const std::vector<uint8_t>& d : group) joined.insert(joined.end(), d.begin(), d.end());
    iovec data{joined.data(), joined.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    // A group of one is sent as a plain datagram without control data, so per_send 1 does not use
    // segmentation at all.
    if (group.size() > 1) {
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      cmsghdr* c = CMSG_FIRSTHDR(&message);
      c->cmsg_level = SOL_UDP;
      c->cmsg_type = UDP_SEGMENT;
      c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
      // The kernel cuts at the size of the first datagram, which is why only the last may be
      // shorter: 1200, 1200 and 500 are joined to 2900 bytes and cut back into the same three.
      // Another mix of sizes would move the boundaries.
      const auto segment = static_cast<uint16_t>(group[0].size());
      std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
    }
    if (::sendmsg(s.Get(), &message, 0) < 0) return SetLastErrorFromErrno();
    // The pause follows each send, not each datagram: 1000 datagrams with per_send 10 make 100
    // sends and take at least 100 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return kErrorSuccess;
}

}  // namespace kivovpn::platform
