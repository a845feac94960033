/*
 * Sends batches of datagrams between two loopback UDP sockets and compares what arrives byte by
 * byte. Batches start as lists of sizes, which are turned into recognisable bytes, sent in one
 * call and gathered over as many receive calls as it takes. One test covers segmented sending and
 * coalesced receiving, the other a route that makes the sender give up segmentation. Each runs in
 * its own namespace, so the fixed ports cannot clash and a changed loopback MTU stays inside.
 */
#include "windows/runner/platform/network/udp_socket.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "windows/runner/platform/core/testing/test_prerequisite.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/network/testing/lab_command.h"
#include "windows/runner/platform/network/testing/namespace_thread.h"
#include "windows/runner/platform/network/testing/network_lab.h"

namespace kivovpn::platform {
namespace {

constexpr Ipv4Endpoint kSender{{127, 0, 0, 1}, 4001};
constexpr Ipv4Endpoint kReceiver{{127, 0, 0, 1}, 4002};

// Takes the size first, the reverse of the vector constructor: Repeat(1400, 3) is {1400, 1400,
// 1400}.
std::vector<size_t> Repeat(size_t size, size_t count) { return std::vector<size_t>(count, size); }

// Keeps the order of the parts: Join({Repeat(1000, 5), {10}}) is five sizes of 1000 and then 10.
std::vector<size_t> Join(std::initializer_list<std::vector<size_t>> parts) {
  std::vector<size_t> all;
  for (const std::vector<size_t>& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Each datagram's bytes tell its place in the batch, so a cut or merge shows.
std::vector<std::vector<uint8_t>> Datagrams(const std::vector<size_t>& sizes) {
  std::vector<std::vector<uint8_t>> datagrams;
  for (size_t i = 0; i < sizes.size(); ++i) {
    std::vector<uint8_t> datagram(sizes[i]);
    // Datagram 2 starts 14, 15, 16. As 7 is odd, first bytes repeat only after 256 datagrams, more
    // than any batch here holds.
    for (size_t j = 0; j < datagram.size(); ++j) datagram[j] = static_cast<uint8_t>(i * 7 + j);
    datagrams.push_back(std::move(datagram));
  }
  return datagrams;
}

// Gives up after five seconds and returns what it has, so a lost datagram fails the caller's
// comparison instead of hanging the test.
std::vector<std::vector<uint8_t>> ReceiveAll(UdpSocket& socket, DatagramBatch& batch,
                                             size_t expected) {
  std::vector<std::vector<uint8_t>> received;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (received.size() < expected && std::chrono::steady_clock::now() < give_up) {
    const uint32_t error = socket.ReceiveBatch(batch);
    if (error == kErrorNoData) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    EXPECT_EQ(error, kErrorSuccess);
    // ASSERT cannot be used in a function that returns a value, so the loop is left by hand.
    if (error != kErrorSuccess) break;
    for (size_t i = 0; i < batch.count(); ++i) {
      const std::span<const uint8_t> datagram = batch.Datagram(i);
      // Copied, because the next ReceiveBatch reuses the batch that the view points into.
      received.emplace_back(datagram.begin(), datagram.end());
    }
  }
  return received;
}

TEST(UdpSocket, BatchesOfMixedSizesArriveAsTheyWereSent) {
  std::string reason;
  const std::unique_ptr<ScratchNamespace> scratch = ScratchNamespace::Create(reason);
  if (!scratch) return MissingPrerequisite(reason);
  struct Case {
    const char* name;
    std::vector<size_t> sizes;
  };
  // UDP segmentation cuts a buffer at one fixed size, so only the last datagram of a run may be
  // shorter. The third case is thus two runs, 20 x 1400 + 700 = 28700 bytes and 10 x 1400 + 3 =
  // 14003.
  const std::vector<Case> cases = {
      {"one datagram", {1400}},
      {"one run", Repeat(1400, 40)},
      {"a short last datagram ends each run",
       Join({Repeat(1400, 20), {700}, Repeat(1400, 10), {3}})},
      {"no two alike", {100, 200, 300, 1448, 1}},
      {"more than one send can segment", Repeat(1000, 64)},
      {"empty datagrams go alone", {1400, 0, 1400, 1400}},
      {"too long for a slot reads as empty", {1400, 1400, 3000, 1400}},
  };
  const bool entered = RunInNamespaceThread(scratch->name(), [&] {
    uint32_t error = kErrorSuccess;
    std::unique_ptr<UdpSocket> sender = UdpSocket::Create(error);
    std::unique_ptr<UdpSocket> receiver = UdpSocket::Create(error);
    ASSERT_TRUE(sender && receiver) << error;
    // This kernel has both offloads: the test is to cover them, not the fallback.
    EXPECT_TRUE(sender->send_offload());
    EXPECT_TRUE(receiver->receive_offload());
    // Both ends bind before they connect: a connected socket takes datagrams only from its peer's
    // exact address and port, so the sender must really use kSender.
    ASSERT_EQ(sender->Bind(kSender), kErrorSuccess);
    ASSERT_EQ(receiver->Bind(kReceiver), kErrorSuccess);
    ASSERT_EQ(sender->Connect(kReceiver), kErrorSuccess);
    ASSERT_EQ(receiver->Connect(kSender), kErrorSuccess);
    DatagramBatch batch;
    // An idle socket reports no data instead of blocking, which the time limit in ReceiveAll
    // depends on.
    EXPECT_EQ(receiver->ReceiveBatch(batch), kErrorNoData);
    for (const Case& c : cases) {
      const std::vector<std::vector<uint8_t>> sent = Datagrams(c.sizes);
      std::vector<std::span<const uint8_t>> views(sent.begin(), sent.end());
      size_t count = 0;
      EXPECT_EQ(sender->SendBatch(views, count), kErrorSuccess) << c.name;
      EXPECT_EQ(count, sent.size()) << c.name;
      std::vector<std::vector<uint8_t>> expected = sent;
      for (std::vector<uint8_t>& datagram : expected) {
        // An oversized datagram loses its bytes but keeps its place, so the last case arrives as
        // 1400, 1400, 0, 1400 and the count still matches.
        if (datagram.size() > DatagramBatch::kMaxDatagramSize) datagram.clear();
      }
      EXPECT_EQ(ReceiveAll(*receiver, batch, expected.size()), expected) << c.name;
    }
    // Still on, so none of the batches pushed the sender onto its fallback, which would have
    // lasted.
    EXPECT_TRUE(sender->send_offload());
  });
  EXPECT_TRUE(entered);
}

// A segment larger than the route's MTU makes the kernel refuse the segmented send: the socket
// sends that run and all later ones datagram by datagram, which the kernel may fragment.
TEST(UdpSocket, ARunTheRouteCannotSegmentGoesOutOneByOne) {
  std::string reason;
  const std::unique_ptr<ScratchNamespace> scratch = ScratchNamespace::Create(reason);
  if (!scratch) return MissingPrerequisite(reason);
  // With 28 bytes of headers a 1400-byte datagram needs 1428 and does not fit in 1280, while one
  // of 1000 needs 1028 and does.
  ASSERT_EQ(RunLabCommand({"ip", "-n", scratch->name(), "link", "set", "lo", "mtu", "1280"}),
            kErrorSuccess);
  const bool entered = RunInNamespaceThread(scratch->name(), [&] {
    uint32_t error = kErrorSuccess;
    std::unique_ptr<UdpSocket> sender = UdpSocket::Create(error);
    std::unique_ptr<UdpSocket> receiver = UdpSocket::Create(error);
    ASSERT_TRUE(sender && receiver) << error;
    ASSERT_EQ(sender->Bind(kSender), kErrorSuccess);
    ASSERT_EQ(receiver->Bind(kReceiver), kErrorSuccess);
    ASSERT_EQ(sender->Connect(kReceiver), kErrorSuccess);
    // Without this the check for false below would prove nothing.
    ASSERT_TRUE(sender->send_offload());
    DatagramBatch batch;
    // The order matters: the second batch would fit the route in segments, so it shows that the
    // switch made by the first one lasts.
    for (const std::vector<size_t>& sizes : {Repeat(1400, 10), Join({Repeat(1000, 5), {10}})}) {
      const std::vector<std::vector<uint8_t>> sent = Datagrams(sizes);
      std::vector<std::span<const uint8_t>> views(sent.begin(), sent.end());
      size_t count = 0;
      // The fallback stays hidden from the caller: the same call succeeds and counts the whole
      // batch.
      EXPECT_EQ(sender->SendBatch(views, count), kErrorSuccess);
      EXPECT_EQ(count, sent.size());
      // The kernel puts fragments together again before delivery, so the 1400-byte datagrams
      // arrive whole.
      EXPECT_EQ(ReceiveAll(*receiver, batch, sent.size()), sent);
      EXPECT_FALSE(sender->send_offload());
    }
  });
  EXPECT_TRUE(entered);
}

}  // namespace
}  // namespace kivovpn::platform
