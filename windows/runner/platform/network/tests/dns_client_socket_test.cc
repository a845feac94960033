// The pinned DNS client socket against a request server on loopback in a namespace of its own:
// refused interfaces, cut datagrams, early closes and deadlines of the injected clock.
#include "windows/runner/platform/network/dns_client_socket.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "windows/runner/platform/core/fakes/clock_fake.h"
#include "windows/runner/platform/core/testing/test_prerequisite.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/network/ip_address_text.h"
#include "windows/runner/platform/network/testing/lab_request_server.h"
#include "windows/runner/platform/network/testing/namespace_thread.h"
#include "windows/runner/platform/network/testing/network_lab.h"

namespace kivovpn::platform {
namespace {

constexpr uint16_t kPort = 5353;
constexpr uint32_t kLoopbackIndex = 1;  // lo is always the first interface of a namespace
constexpr uint32_t kMark = 0x20000000;

// A new fixture is built for each test, so the fixed port cannot clash with another test's server,
// and the namespace keeps it apart from the host's services. The server's two handlers decide the
// results expected below.
class DnsClientSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string reason;
    namespace_ = ScratchNamespace::Create(reason);
    if (!namespace_) return MissingPrerequisite("no network namespace here: " + reason);
    uint32_t error = kErrorSuccess;
    // Datagrams come back twice as long; a connection gets one byte and is closed.
    server_ = LabRequestServer::Start(
        namespace_->name(), "127.0.0.1", kPort,
        [](std::span<const uint8_t> datagram) {
          std::vector<uint8_t> reply(datagram.begin(), datagram.end());
          reply.insert(reply.end(), datagram.begin(), datagram.end());
          return std::optional(reply);
        },
        [](LabStream& stream) {
          const uint8_t byte = 1;
          stream.Write({&byte, 1});
        },
        error);
    ASSERT_NE(server_, nullptr) << error;
    server_address_.address = *ParseIpAddress("127.0.0.1");
    server_address_.port = kPort;
  }
  // A socket belongs to the network namespace of the thread that creates it, so the bodies open
  // their sockets in here. On the test's own thread they would look for the server on the host's
  // loopback.
  void Inside(const std::function<void()>& body) {
    ASSERT_TRUE(RunInNamespaceThread(namespace_->name(), body));
  }

  std::unique_ptr<ScratchNamespace> namespace_;
  std::unique_ptr<LabRequestServer> server_;
  DnsServerAddress server_address_;
  FakeClock clock_;
};

TEST_F(DnsClientSocketTest, RefusesInterfaceZeroAndInterfacesThatDoNotExist) {
  Inside([&] {
    uint32_t error = kErrorSuccess;
    EXPECT_EQ(DnsClientSocket::Open(IpFamily::kIpv4, DnsSocketKind::kDatagram, 0, kMark, error),
              nullptr);
    EXPECT_EQ(error, kErrorInvalidParameter);
    // 4242 is a well-formed index, but a fresh namespace has no such interface, so the answer is
    // not found, where index 0 is a bad parameter.
    EXPECT_EQ(DnsClientSocket::Open(IpFamily::kIpv6, DnsSocketKind::kStream, 4242, kMark, error),
              nullptr);
    EXPECT_EQ(error, kErrorNotFound);
  });
}

TEST_F(DnsClientSocketTest, ReceivesWholeDatagramsAndReportsACutOne) {
  Inside([&] {
    uint32_t error = kErrorSuccess;
    auto socket = DnsClientSocket::Open(IpFamily::kIpv4, DnsSocketKind::kDatagram, kLoopbackIndex,
                                        kMark, error);
    ASSERT_NE(socket, nullptr) << error;
    // Deadlines are absolute times on the injected clock, here 5000 ms ahead. The test never moves
    // that clock forward.
    const uint64_t deadline = clock_.NowMs() + 5000;
    ASSERT_EQ(socket->Connect(server_address_, clock_, deadline), kErrorSuccess);
    const std::array<uint8_t, 3> query = {1, 2, 3};
    // The three query bytes come back doubled, so the reply fills these six bytes exactly. A full
    // buffer must not be mistaken for a cut datagram.
    std::array<uint8_t, 6> exact{};
    size_t received = 0;
    ASSERT_EQ(socket->Send(query, clock_, deadline), kErrorSuccess);
    ASSERT_EQ(socket->ReceiveDatagram(exact, received, clock_, deadline), kErrorSuccess);
    EXPECT_EQ(received, 6u);
    EXPECT_EQ(exact, (std::array<uint8_t, 6>{1, 2, 3, 1, 2, 3}));
    std::array<uint8_t, 5> short_buffer{};
    // The first receive took the first reply, so a second query is needed. Its six-byte answer
    // meets a buffer of five, and the loss has to show as more data instead of success.
    ASSERT_EQ(socket->Send(query, clock_, deadline), kErrorSuccess);
    EXPECT_EQ(socket->ReceiveDatagram(short_buffer, received, clock_, deadline), kErrorMoreData);
  });
}

TEST_F(DnsClientSocketTest, AStreamClosedEarlyEndsTheReadAndAPassedDeadlineEndsEveryWait) {
  Inside([&] {
    uint32_t error = kErrorSuccess;
    auto stream = DnsClientSocket::Open(IpFamily::kIpv4, DnsSocketKind::kStream, kLoopbackIndex,
                                        kMark, error);
    ASSERT_NE(stream, nullptr) << error;
    const uint64_t deadline = clock_.NowMs() + 5000;
    ASSERT_EQ(stream->Connect(server_address_, clock_, deadline), kErrorSuccess);
    std::array<uint8_t, 2> two{};
    // Two bytes are asked for and one arrives before the close. The read ends with end of file
    // instead of passing off the single byte as a full result.
    EXPECT_EQ(stream->ReceiveExact(two, clock_, deadline), kErrorHandleEof);

    // Nothing is waiting and the clock says the time is up: no wait at all.
    auto datagram = DnsClientSocket::Open(IpFamily::kIpv4, DnsSocketKind::kDatagram, kLoopbackIndex,
                                          kMark, error);
    ASSERT_NE(datagram, nullptr) << error;
    ASSERT_EQ(datagram->Connect(server_address_, clock_, deadline), kErrorSuccess);
    size_t received = 0;
    // A deadline equal to the current time already counts as passed.
    EXPECT_EQ(datagram->ReceiveDatagram(two, received, clock_, clock_.NowMs()), kErrorTimeout);
    // A datagram can normally leave at once, so the timeout shows that the deadline counts even
    // where no waiting is needed.
    EXPECT_EQ(datagram->Send(two, clock_, clock_.NowMs()), kErrorTimeout);
  });
}

}  // namespace
}  // namespace kivovpn::platform
