// The packet recorder on the internet side of the client's link of a real lab: what the client
// sends over IPv4 and IPv6 is recorded with its summary; replies going back, the server's own
// traffic and link housekeeping are not what a leak test sees.
#include "windows/runner/platform/network/testing/lab_capture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "windows/runner/platform/core/testing/test_prerequisite.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/network/testing/lab_ping.h"
#include "windows/runner/platform/network/testing/lab_socket.h"
#include "windows/runner/platform/network/testing/namespace_thread.h"
#include "windows/runner/platform/network/testing/network_lab.h"

namespace kivovpn::platform {
namespace {

using namespace std::chrono_literals;

// A recorded packet is expected when its summary starts and ends so: the client's source ports
// are the kernel's choice.
struct Expected {
  std::string starts;
  std::string ends;
  bool Matches(const LabPacket& packet) const {
    const std::string text = Describe(packet);
    return text.starts_with(starts) && text.ends_with(ends);
  }
};

bool AllRecorded(const std::vector<LabPacket>& packets, const std::vector<Expected>& expected) {
  for (const Expected& e : expected) {
    bool found = false;
    for (const LabPacket& packet : packets) found = found || e.Matches(packet);
    if (!found) return false;
  }
  return true;
}

std::string DescribeAll(const std::vector<LabPacket>& packets) {
  std::string text;
  for (const LabPacket& packet : packets) text += Describe(packet) + "\n";
  return text;
}

TEST(LabCapture, RecordsWhatTheClientSendsOverItsLinkAndNothingElse) {
  std::string reason;
  NetworkLabOptions options;
  options.ipv6 = true;
  const auto lab = NetworkLab::Create(options, reason);
  if (!lab) return MissingPrerequisite("no network lab here: " + reason);
  uint32_t error = kErrorSuccess;
  const auto dns = LabEchoServer::Start(lab->internet(), 53, error);
  ASSERT_NE(dns, nullptr) << error;
  const auto dot = LabEchoServer::Start(lab->internet(), 853, error);
  ASSERT_NE(dot, nullptr) << error;
  const auto capture = LabCapture::Start(lab->internet(), lab->internet_client_link(), error);
  ASSERT_NE(capture, nullptr) << error;

  // The server reaches the same host over its own link, which the capture does not watch.
  EXPECT_EQ(ResultInNamespaceThread(lab->server(),
                                    [] {
                                      return LabRoundTrip(LabProtocol::kUdp,
                                                          NetworkLab::kInternetAddress, 53,
                                                          std::nullopt);
                                    }),
            kErrorSuccess);
  const auto from_client = [&](const std::function<uint32_t()>& send) {
    EXPECT_EQ(ResultInNamespaceThread(lab->client(), send), kErrorSuccess);
  };
  from_client([] {
    return LabRoundTrip(LabProtocol::kUdp, NetworkLab::kInternetAddress, 53, std::nullopt);
  });
  from_client([] {
    return LabRoundTrip(LabProtocol::kTcp, NetworkLab::kInternetAddress, 853, std::nullopt);
  });
  from_client([] { return LabPing(NetworkLab::kInternetAddress, 5000ms); });
  from_client([] {
    LabTrip trip;
    trip.protocol = LabProtocol::kUdp;
    trip.address = NetworkLab::kInternetAddress6;
    trip.port = 53;
    return LabRoundTrip(trip);
  });

  const std::vector<Expected> expected = {
      {"udp 198.18.1.2:", " -> 198.18.0.1:53"},
      {"tcp 198.18.1.2:", " -> 198.18.0.1:853"},
      {"icmp 198.18.1.2 -> 198.18.0.1 type 8", ""},
      {"udp [2001:db8:1::2]:", " -> [2001:db8::1]:53"},
  };
  // Every round trip came back, so its packets are in the socket: only the recorder may lag.
  std::vector<LabPacket> packets;
  for (auto until = std::chrono::steady_clock::now() + 5s;
       !AllRecorded(packets = capture->Packets(), expected) &&
       std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(AllRecorded(packets, expected)) << DescribeAll(packets);
  for (const LabPacket& packet : packets) {
    if (packet.protocol == 6 || packet.protocol == 17) {
      EXPECT_NE(packet.source_port, 0) << Describe(packet);
    }
  }
  // The rest of the TCP exchange and the echo resends match too; the replies the internet side
  // sends back and the server's datagram would not.
  const auto leaked = LeakedPackets(packets, [&](const LabPacket& packet) {
    for (const Expected& e : expected) {
      if (e.Matches(packet)) return true;
    }
    return false;
  });
  EXPECT_TRUE(leaked.empty()) << DescribeAll(leaked);
  EXPECT_EQ(capture->UnreadablePackets(), 0u);

  capture->Clear();
  EXPECT_TRUE(capture->Packets().empty());
}

TEST(LabCapture, RefusesAMissingInterfaceOrNamespace) {
  std::string reason;
  const auto lab = NetworkLab::Create(reason);
  if (!lab) return MissingPrerequisite("no network lab here: " + reason);
  uint32_t error = kErrorSuccess;
  EXPECT_EQ(LabCapture::Start(lab->internet(), "kvnone", error), nullptr);
  EXPECT_NE(error, kErrorSuccess);
  error = kErrorSuccess;
  EXPECT_EQ(LabCapture::Start(lab->internet() + "-gone", lab->internet_client_link(), error),
            nullptr);
  EXPECT_EQ(error, kErrorFileNotFound);
}

}  // namespace
}  // namespace kivovpn::platform
