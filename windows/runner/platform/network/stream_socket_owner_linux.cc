/*
 * Finds the user id behind the far end of a local TCP connection by asking the kernel's socket
 * diagnostics over netlink. PeerSocketOwner reads both ends of the given socket, swaps them to
 * describe the peer's socket, sends one query and reads until a message from the kernel settles
 * it. The answer counts only if its family, addresses and ports match those asked for. Failures
 * carry uid 0, which is also root's, so a caller must check the error before the uid. OwnSocketUid
 * supplies the value to compare with.
 */
#include "windows/runner/platform/network/stream_socket_owner.h"

#include <array>
#include <cerrno>
#include <cstring>

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "windows/runner/platform/core/errno_mapping.h"
#include "windows/runner/platform/core/unique_handle.h"
#include "windows/runner/platform/core/win32_error.h"

namespace kivovpn::platform {
namespace {

// The kernel answers a single-socket query while the request is sent; the bound only keeps a
// kernel that does not from holding the caller.
constexpr timeval kReplyBound{.tv_sec = 1, .tv_usec = 0};

// Both fields stay in network order, as the socket calls and the diagnostics use them, so they are
// copied and compared without conversion.
struct Endpoint {
  uint16_t port = 0;                  // network order
  std::array<uint32_t, 4> address{};  // as inet_diag_sockid carries it
};

// One side of the connection, or false for a family other than IPv4 and IPv6.
bool ReadEndpoint(const sockaddr_storage& storage, int family, Endpoint& endpoint) {
  // Both ends must have the family of the local address, as the query has room for just one.
  if (storage.ss_family != family) return false;
  if (family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(storage);
    endpoint.port = v4.sin_port;
    // Fills the first of the four words. The other three must stay zero, because SameSocket
    // compares all 16 bytes for IPv4 too.
    std::memcpy(endpoint.address.data(), &v4.sin_addr, sizeof v4.sin_addr);
    return true;
  }
  if (family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(storage);
    endpoint.port = v6.sin6_port;
    std::memcpy(endpoint.address.data(), &v6.sin6_addr, sizeof v6.sin6_addr);
    return true;
  }
  return false;
}

bool SameSocket(const inet_diag_sockid& id, const Endpoint& source, const Endpoint& destination) {
  return id.idiag_sport == source.port && id.idiag_dport == destination.port &&
         std::memcmp(id.idiag_src, source.address.data(), sizeof id.idiag_src) == 0 &&
         std::memcmp(id.idiag_dst, destination.address.data(), sizeof id.idiag_dst) == 0;
}

StreamSocketOwner Failure(uint32_t error) { return StreamSocketOwner{.uid = 0, .error = error}; }

}  // namespace

StreamSocketOwner PeerSocketOwner(int connected_socket) {
  sockaddr_storage local{};
  sockaddr_storage peer{};
  socklen_t local_size = sizeof local;
  socklen_t peer_size = sizeof peer;
  // A socket that is not connected fails here, in getpeername.
  if (::getsockname(connected_socket, reinterpret_cast<sockaddr*>(&local), &local_size) != 0 ||
      ::getpeername(connected_socket, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0) {
    return Failure(Win32FromErrno(errno));
  }
  int type = 0;
  socklen_t type_size = sizeof type;
  if (::getsockopt(connected_socket, SOL_SOCKET, SO_TYPE, &type, &type_size) != 0) {
    return Failure(Win32FromErrno(errno));
  }
  const int family = local.ss_family;
  // The peer's socket is named from its own side: its source is this connection's peer.
  Endpoint source;
  Endpoint destination;
  // A stream socket need not be TCP: a Unix one passes the type test and is then refused by
  // ReadEndpoint for its family.
  if (type != SOCK_STREAM || !ReadEndpoint(peer, family, source) ||
      !ReadEndpoint(local, family, destination)) {
    return Failure(kErrorNotSupported);
  }

  UniqueHandle diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!diag) return Failure(Win32FromErrno(errno));
  // The bound applies to each recvfrom, not to the loop as a whole.
  if (::setsockopt(diag.Get(), SOL_SOCKET, SO_RCVTIMEO, &kReplyBound, sizeof kReplyBound) != 0) {
    return Failure(Win32FromErrno(errno));
  }

  struct {
    // Header and request must lie back to back, as netlink expects them. The header's 16 bytes are
    // a multiple of netlink's 4-byte alignment, so no padding is needed between them.
    nlmsghdr header;
    inet_diag_req_v2 request;
  } query{};
  constexpr uint32_t kSequence = 1;
  query.header.nlmsg_len = sizeof query;
  query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // Without a dump flag the kernel looks up the one socket named in the request rather than
  // listing many.
  query.header.nlmsg_flags = NLM_F_REQUEST;
  query.header.nlmsg_seq = kSequence;
  query.request.sdiag_family = static_cast<uint8_t>(family);
  query.request.sdiag_protocol = IPPROTO_TCP;
  // With all state bits set, the request leaves out no TCP state.
  query.request.idiag_states = ~0u;
  // For a server on port 8080 with a client on port 50000, the query has source 50000 and
  // destination 8080, the client's own view.
  query.request.id.idiag_sport = source.port;
  query.request.id.idiag_dport = destination.port;
  std::memcpy(query.request.id.idiag_src, source.address.data(), sizeof query.request.id.idiag_src);
  std::memcpy(query.request.id.idiag_dst, destination.address.data(),
              sizeof query.request.id.idiag_dst);
  // The peer's cookie is unknown here; this value tells the kernel to match by addresses and ports
  // alone.
  query.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  query.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  // The port id stays zero, which is the kernel's address on netlink.
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(diag.Get(), &query, sizeof query, 0, reinterpret_cast<const sockaddr*>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(sizeof query)) {
    return Failure(Win32FromErrno(errno));
  }

  // Aligned because the bytes are read through nlmsghdr pointers.
  alignas(nlmsghdr) std::array<uint8_t, 8192> reply{};
  for (;;) {
    sockaddr_nl sender{};
    socklen_t sender_size = sizeof sender;
    const ssize_t got = ::recvfrom(diag.Get(), reply.data(), reply.size(), 0,
                                   reinterpret_cast<sockaddr*>(&sender), &sender_size);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      // An expired receive time-out shows up as EAGAIN or EWOULDBLOCK, and is reported as a
      // time-out rather than as a socket error.
      return Failure(errno == EAGAIN || errno == EWOULDBLOCK ? kErrorSemTimeout
                                                             : Win32FromErrno(errno));
    }
    // Only the kernel's answer counts.
    if (sender.nl_pid != 0) continue;
    size_t offset = 0;
    const size_t received = static_cast<size_t>(got);
    while (offset + sizeof(nlmsghdr) <= received) {
      const auto* message = reinterpret_cast<const nlmsghdr*>(reply.data() + offset);
      // A length below the header size could keep the loop from advancing, and one beyond the
      // received bytes would lead to reading past them. Either ends the walk, and the result is
      // invalid data.
      if (message->nlmsg_len < sizeof(nlmsghdr) || message->nlmsg_len > received - offset) break;
      // Advances before the message is examined, so that `continue` reaches the next one. Messages
      // start at multiples of 4: a length of 17 moves the offset by 20.
      offset += NLMSG_ALIGN(message->nlmsg_len);
      if (message->nlmsg_seq != kSequence) continue;
      if (message->nlmsg_type == NLMSG_ERROR) {
        if (message->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return Failure(kErrorInvalidData);
        // The kernel sends the errno negated, such as -2 for ENOENT. Zero is a plain
        // acknowledgement, which names no socket and so cannot be the answer.
        const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(message));
        // The peer socket went (or never was): ENOENT.
        return Failure(error->error == 0 ? kErrorInvalidData : Win32FromErrno(-error->error));
      }
      if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
          message->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        return Failure(kErrorInvalidData);
      }
      const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(message));
      // The kernel's lookup falls back to a listening socket on the peer's address and port:
      // only the connected socket with exactly these ends is the peer.
      if (found->idiag_family != family || !SameSocket(found->id, source, destination)) {
        return Failure(kErrorFileNotFound);
      }
      return StreamSocketOwner{.uid = found->idiag_uid, .error = kErrorSuccess};
    }
    // Reached when the kernel's datagram held no complete message with this sequence number; there
    // is no wait for another.
    return Failure(kErrorInvalidData);
  }
}

// The effective id, not the real one: a socket belongs to the account in effect when it is made,
// and the two differ in a set-user-ID process.
uint32_t OwnSocketUid() { return static_cast<uint32_t>(::geteuid()); }

}  // namespace kivovpn::platform
