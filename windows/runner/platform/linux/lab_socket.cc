#include "windows/runner/platform/fakes/lab_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <future>

#include "windows/runner/platform/errno_mapping.h"
#include "windows/runner/platform/win32_error.h"

namespace kivovpn::platform {
namespace {

// Safety bound on an echo that never comes: far above a lab round trip, far below the test's own.
constexpr int kReceiveBoundSeconds = 10;
// One SYN retry: a dropped connect fails in a few seconds instead of two minutes.
constexpr int kSynRetries = 1;

sockaddr_in Ipv4(const std::string& address, uint16_t port, bool& valid) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  valid = ::inet_pton(AF_INET, address.c_str(), &a.sin_addr) == 1;
  return a;
}

}  // namespace

uint32_t LabRoundTrip(LabProtocol protocol, const std::string& address, uint16_t port,
                      std::optional<uint32_t> mark) {
  bool valid = false;
  const sockaddr_in peer = Ipv4(address, port, valid);
  if (!valid) return kErrorInvalidParameter;
  const bool tcp = protocol == LabProtocol::kTcp;
  UniqueHandle s(::socket(AF_INET, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0));
  if (!s) return SetLastErrorFromErrno();
  if (mark && ::setsockopt(s.Get(), SOL_SOCKET, SO_MARK, &*mark, sizeof *mark) != 0) {
    return SetLastErrorFromErrno();
  }
  const timeval bound{kReceiveBoundSeconds, 0};
  ::setsockopt(s.Get(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  if (tcp) ::setsockopt(s.Get(), IPPROTO_TCP, TCP_SYNCNT, &kSynRetries, sizeof kSynRetries);
  if (::connect(s.Get(), reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0) {
    return SetLastErrorFromErrno();
  }
  const char byte = 'k';
  if (::send(s.Get(), &byte, 1, MSG_NOSIGNAL) != 1) return SetLastErrorFromErrno();
  char echo = 0;
  const ssize_t got = ::recv(s.Get(), &echo, 1, 0);
  if (got < 0) return SetLastErrorFromErrno();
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
  std::thread maker([&] {
    UniqueHandle ns(::open(("/run/netns/" + namespace_name).c_str(), O_RDONLY | O_CLOEXEC));
    if (!ns || ::setns(ns.Get(), CLONE_NEWNET) != 0) {
      made.set_value(Win32FromErrno(errno));
      return;
    }
    bool valid = false;
    const sockaddr_in any = Ipv4("0.0.0.0", port, valid);
    const int one = 1;
    server->tcp_ = UniqueHandle(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    server->udp_ = UniqueHandle(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!server->tcp_ || !server->udp_ ||
        ::setsockopt(server->tcp_.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        ::bind(server->tcp_.Get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0 ||
        ::listen(server->tcp_.Get(), 16) != 0 ||
        ::setsockopt(server->udp_.Get(), IPPROTO_IP, IP_PKTINFO, &one, sizeof one) != 0 ||
        ::bind(server->udp_.Get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
      made.set_value(Win32FromErrno(errno));
      return;
    }
    made.set_value(kErrorSuccess);
  });
  maker.join();
  error = made.get_future().get();
  if (error != kErrorSuccess) return nullptr;
  server->thread_ = std::thread([s = server.get()] { s->Serve(); });
  return server;
}

LabEchoServer::~LabEchoServer() {
  const uint64_t one = 1;
  if (stop_ && ::write(stop_.Get(), &one, sizeof one) < 0) {
    // The stop event cannot fail to take one increment; nothing more to do.
  }
  if (thread_.joinable()) thread_.join();
}

void LabEchoServer::EchoDatagram() {
  // The answer leaves from the address the datagram came to (a connected UDP client drops a
  // reply from any other source), which routing alone would not pick for a loopback address.
  sockaddr_in from{};
  char byte = 0;
  iovec data{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
  msghdr message{};
  message.msg_name = &from;
  message.msg_namelen = sizeof from;
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  if (::recvmsg(udp_.Get(), &message, 0) != 1) return;
  bool answered_address = false;
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      auto* info = reinterpret_cast<in_pktinfo*>(CMSG_DATA(c));
      info->ipi_spec_dst = info->ipi_addr;
      info->ipi_ifindex = 0;
      answered_address = true;
    }
  }
  if (!answered_address) {
    message.msg_control = nullptr;
    message.msg_controllen = 0;
  }
  ::sendmsg(udp_.Get(), &message, 0);
}

void LabEchoServer::Serve() {
  for (;;) {
    pollfd fds[3] = {{stop_.Get(), POLLIN, 0}, {tcp_.Get(), POLLIN, 0}, {udp_.Get(), POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents != 0) return;
    if (fds[1].revents != 0) {
      UniqueHandle peer(::accept4(tcp_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
      char byte = 0;
      if (peer && ::recv(peer.Get(), &byte, 1, 0) == 1) ::send(peer.Get(), &byte, 1, MSG_NOSIGNAL);
    }
    if (fds[2].revents != 0) EchoDatagram();
  }
}

}  // namespace kivovpn::platform
