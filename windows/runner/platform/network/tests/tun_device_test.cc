/*
 * Opens a tunnel device in a scratch network namespace and checks that datagrams sent by a marked
 * UDP socket come out of it as IPv4 packets. The order matters: the namespace is made first, then
 * the device is opened in it, then the device gets an address, and only then does the socket
 * connect, because that address supplies the route to the peer. A second test checks names that
 * must be refused and makes no namespace.
 */
#include "windows/runner/platform/core/testing/test_prerequisite.h"
#include "windows/runner/platform/network/tun_device.h"

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/network/ip_address_text.h"
#include "windows/runner/platform/network/testing/lab_command.h"
#include "windows/runner/platform/network/testing/namespace_thread.h"
#include "windows/runner/platform/network/udp_socket.h"

namespace kivovpn::platform {
namespace {

// A namespace of this test's own, removed with its links when the owner goes.
class OwnNamespace {
 public:
  // The random suffix keeps runs at the same time apart. If the add fails, made_ stays false and
  // the destructor deletes nothing, so a namespace of that name made by someone else survives.
  OwnNamespace() : name_("kvtun-" + std::to_string(std::random_device{}())) {
    made_ = RunLabCommand({"ip", "netns", "add", name_}) == kErrorSuccess;
  }
  ~OwnNamespace() {
    if (made_) RunLabCommand({"ip", "netns", "delete", name_});
  }
  bool made() const { return made_; }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  bool made_ = false;
};

// Reads until a packet arrives or a generous number of polls passed.
bool ReadPacket(TunDevice& tun, std::vector<uint8_t>& packet) {
  std::array<uint8_t, 2048> buffer{};
  for (int i = 0; i < 2000; ++i) {
    size_t size = 0;
    // Any result but success counts as nothing yet: wait briefly on the handle and try again.
    if (tun.Read(buffer, size) == kErrorSuccess) {
      packet.assign(buffer.begin(), buffer.begin() + static_cast<long>(size));
      return true;
    }
    const WaitHandle handles[] = {tun.Handle()};
    WaitForAny(handles, 5);
  }
  return false;
}

TEST(TunDevice, CarriesTheDatagramsOfAMarkedSocket) {
  const OwnNamespace scratch;
  if (!scratch.made()) return MissingPrerequisite("network namespaces cannot be made here");
  const std::string name = "kvtun0";
  // A failed ASSERT leaves only this lambda, so the result of entering the namespace is checked
  // separately at the end.
  const bool entered = RunInNamespaceThread(scratch.name(), [&] {
    uint32_t error = kErrorSuccess;
    std::unique_ptr<TunDevice> tun = TunDevice::Open(name, 1400, error);
    ASSERT_TRUE(tun) << error;
    EXPECT_EQ(tun->name(), name);
    EXPECT_NE(tun->index(), 0u);
    // The name is taken while the device is open.
    EXPECT_FALSE(TunDevice::Open(name, 1400, error));
    ASSERT_EQ(RunLabCommand({"ip", "-n", scratch.name(), "address", "add", "10.77.0.1/24", "dev", name}),
              kErrorSuccess);

    std::unique_ptr<UdpSocket> socket = UdpSocket::Create(error);
    ASSERT_TRUE(socket) << error;
    EXPECT_EQ(socket->SetMark(0x51), kErrorSuccess);
    Ipv4Endpoint peer;
    ASSERT_TRUE(ParseIpv4Address("10.77.0.2", peer.address));
    peer.port = 9;
    ASSERT_EQ(socket->Connect(peer), kErrorSuccess);
    const std::array<uint8_t, 3> one = {1, 2, 3};
    const std::array<uint8_t, 2> two = {4, 5};
    // Different lengths and contents, so joined or swapped datagrams would show.
    const std::span<const uint8_t> batch[] = {one, two};
    size_t sent = 0;
    ASSERT_EQ(socket->SendBatch(batch, sent), kErrorSuccess);
    EXPECT_EQ(sent, 2u);
    // The kernel may send other packets (router solicitations) first: look for ours.
    std::vector<std::vector<uint8_t>> payloads;
    std::vector<uint8_t> packet;
    while (payloads.size() < 2 && ReadPacket(*tun, packet)) {
      // The size test comes first so that the indexes are in range. 28 is a 20-byte IPv4 header
      // plus 8 bytes of UDP; 0x45 is version 4 with no options, byte 9 is the protocol (17 is UDP)
      // and byte 19 ends the destination, 10.77.0.2. The first datagram gives 31 bytes, of which
      // the last 3 are kept.
      if (packet.size() >= 28 && packet[0] == 0x45 && packet[9] == 17 && packet[19] == 2) {
        payloads.emplace_back(packet.begin() + 28, packet.end());
      }
    }
    ASSERT_EQ(payloads.size(), 2u);
    EXPECT_EQ(payloads[0], std::vector<uint8_t>(one.begin(), one.end()));
    EXPECT_EQ(payloads[1], std::vector<uint8_t>(two.begin(), two.end()));
    EXPECT_EQ(tun->SetMtu(1300), kErrorSuccess);
  });
  EXPECT_TRUE(entered);
}

TEST(TunDevice, RefusesNamesTheKernelCannotTake) {
  uint32_t error = kErrorSuccess;
  // Empty, one character too long (Linux allows 15 and a terminating NUL), and with a slash.
  for (const std::string& name : {std::string(), std::string(16, 'a'), std::string("a/b")}) {
    EXPECT_FALSE(TunDevice::Open(name, 1500, error)) << name;
    EXPECT_EQ(error, kErrorInvalidName) << name;
  }
}

}  // namespace
}  // namespace kivovpn::platform
