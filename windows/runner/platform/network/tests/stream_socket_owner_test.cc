// The owner of a loopback connection's peer socket, with peers made by this process and by a child
// running as another account.
#include "windows/runner/platform/network/stream_socket_owner.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <optional>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "windows/runner/platform/core/unique_handle.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/ipc/testing/test_child.h"

namespace kivovpn::platform {
namespace {

// Must differ from the account running the test, or the two halves of the first test could not be
// told apart.
constexpr uint32_t kOtherUid = 4242;

// A listener on the family's loopback address, on a port the system chose.
struct Listener {
  UniqueHandle socket;
  // Large enough for either family; size says how many bytes of it are in use.
  sockaddr_storage address{};
  socklen_t size = 0;
};

// The port stays zero from the value-initialised address, which makes bind choose a free one;
// getsockname then writes the real port back for Connect to use. On failure the socket is emptied,
// so callers test that member.
Listener Listen(int family) {
  Listener listener;
  listener.socket.Reset(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (family == AF_INET) {
    auto& v4 = reinterpret_cast<sockaddr_in&>(listener.address);
    v4.sin_family = AF_INET;
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    listener.size = sizeof v4;
  } else {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(listener.address);
    v6.sin6_family = AF_INET6;
    v6.sin6_addr = in6addr_loopback;
    listener.size = sizeof v6;
  }
  auto* address = reinterpret_cast<sockaddr*>(&listener.address);
  if (::bind(listener.socket.Get(), address, listener.size) != 0 ||
      ::listen(listener.socket.Get(), 4) != 0 ||
      ::getsockname(listener.socket.Get(), address, &listener.size) != 0) {
    listener.socket.Reset();
  }
  return listener;
}

// A blocking connect finishes once the kernel has queued the connection, before anyone accepts it.
// That lets one thread call Connect and then Accept. An empty handle means failure.
UniqueHandle Connect(const Listener& listener) {
  UniqueHandle socket(::socket(listener.address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (::connect(socket.Get(), reinterpret_cast<const sockaddr*>(&listener.address),
                listener.size) != 0) {
    socket.Reset();
  }
  return socket;
}

// The accepted socket does not inherit close-on-exec from the listener, so the flag is asked for
// again.
UniqueHandle Accept(const Listener& listener) {
  return UniqueHandle(::accept4(listener.socket.Get(), nullptr, nullptr, SOCK_CLOEXEC));
}

TEST(PeerSocketOwner, NamesTheAccountThatMadeThePeerSocket) {
  for (const int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
    const Listener listener = Listen(family);
    ASSERT_TRUE(listener.socket);

    const UniqueHandle own = Connect(listener);
    ASSERT_TRUE(own);
    const UniqueHandle own_accepted = Accept(listener);
    ASSERT_TRUE(own_accepted);
    // The descriptor passed is the accepted end; the account reported is that of the other end,
    // here our own Connect.
    StreamSocketOwner owner = PeerSocketOwner(own_accepted.Get());
    EXPECT_EQ(owner.error, kErrorSuccess);
    EXPECT_EQ(owner.uid, OwnSocketUid());

    // The child connects as the other account and holds its socket until this side closes.
    std::unique_ptr<TestChild> child = TestChild::Start(
        [&listener] {
          // Exit codes tell the failures apart: 1 for no connection, 2 for a read that returned
          // anything but end of stream, 0 for a normal close.
          const UniqueHandle socket = Connect(listener);
          if (!socket) return 1u;
          char byte = 0;
          return ::read(socket.Get(), &byte, 1) == 0 ? 0u : 2u;
        },
        kOtherUid);
    ASSERT_TRUE(child);
    {
      // Our own connection was accepted above, so the next in the queue is the child's. The inner
      // scope closes this end before Join; otherwise the child would stay blocked in read while we
      // wait for it.
      const UniqueHandle other_accepted = Accept(listener);
      ASSERT_TRUE(other_accepted);
      owner = PeerSocketOwner(other_accepted.Get());
      EXPECT_EQ(owner.error, kErrorSuccess);
      EXPECT_EQ(owner.uid, kOtherUid);
    }
    EXPECT_EQ(child->Join(), std::optional<uint32_t>(0u));
  }
}

TEST(PeerSocketOwner, FailsWithoutAConnectedPeerSocket) {
  const Listener listener = Listen(AF_INET);
  ASSERT_TRUE(listener.socket);

  // A peer reset away is gone from the kernel's table.
  UniqueHandle gone = Connect(listener);
  ASSERT_TRUE(gone);
  const UniqueHandle accepted = Accept(listener);
  ASSERT_TRUE(accepted);
  // Lingering for zero seconds makes close send a reset instead of the normal shutdown, so no
  // closing state of the peer socket remains. It must be set before the handle is closed.
  const linger reset{.l_onoff = 1, .l_linger = 0};
  ASSERT_EQ(::setsockopt(gone.Get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
  gone.Reset();
  EXPECT_NE(PeerSocketOwner(accepted.Get()).error, kErrorSuccess);

  // Connecting a datagram socket only records the peer address and sends nothing, so a TCP
  // listener's address will do.
  UniqueHandle datagram(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(::connect(datagram.Get(), reinterpret_cast<const sockaddr*>(&listener.address),
                      listener.size),
            0);
  std::array<int, 2> pipe_ends{};
  ASSERT_EQ(::pipe2(pipe_ends.data(), O_CLOEXEC), 0);
  const UniqueHandle read_end(pipe_ends[0]);
  const UniqueHandle write_end(pipe_ends[1]);
  // In turn: a stream socket with no peer, a connected socket that is not a stream, a descriptor
  // that is no socket, and no descriptor.
  for (const int descriptor : {listener.socket.Get(), datagram.Get(), read_end.Get(), -1}) {
    EXPECT_NE(PeerSocketOwner(descriptor).error, kErrorSuccess) << descriptor;
  }
}

}  // namespace
}  // namespace kivovpn::platform
