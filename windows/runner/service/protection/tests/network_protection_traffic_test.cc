// Real traffic through the protections: a client namespace behind the filters, an "internet"
// namespace with echo servers, and a direct link to the server namespace standing in for the
// tunnel.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "windows/runner/platform/fakes/lab_socket.h"
#include "windows/runner/platform/fakes/network_lab.h"
#include "windows/runner/platform/network_interfaces.h"
#include "windows/runner/platform/win32_error.h"
#include "windows/runner/service/protection/network_protection.h"
#include "windows/runner/service/protection/tests/network_protection_lab.h"

namespace kivovpn::protection {
namespace {

using platform::LabProtocol;
using platform::LabTrip;
using platform::NetworkLab;

constexpr uint16_t kEchoPort = 7070;
// A blocked trip fails within this; an allowed one takes a millisecond.
constexpr std::chrono::milliseconds kBlockedBound{1500};

LabTrip Trip(LabProtocol protocol, const char* address, uint16_t port) {
  LabTrip trip;
  trip.protocol = protocol;
  trip.address = address;
  trip.port = port;
  trip.bound = kBlockedBound;
  return trip;
}

LabTrip Marked(LabTrip trip) {
  trip.mark = platform::kFilterPermitMark;
  return trip;
}

LabTrip AsUid(LabTrip trip, uint32_t uid) {
  trip.uid = uid;
  return trip;
}

struct Expected {
  LabTrip trip;
  bool passes;
  const char* what;
};

class ProtectionTraffic : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string reason;
    lab_ = NetworkLab::Create({.ipv6 = true, .tunnel_link = true}, reason);
    if (!lab_) GTEST_SKIP() << "no network lab here: " << reason;
    uint32_t error = 0;
    for (uint16_t port : {kEchoPort, uint16_t{53}, uint16_t{853}}) {
      echoes_.push_back(platform::LabEchoServer::Start(lab_->internet(), port, error));
      ASSERT_TRUE(echoes_.back()) << error;
    }
    echoes_.push_back(platform::LabEchoServer::Start(lab_->server(), kEchoPort, error));
    ASSERT_TRUE(echoes_.back()) << error;
  }

  void ExpectTrips(const std::vector<Expected>& cases, const std::string& label) {
    std::vector<LabTrip> trips;
    for (const auto& c : cases) trips.push_back(c.trip);
    const auto results = RunTrips(lab_->client(), trips);
    for (size_t i = 0; i < cases.size(); ++i) {
      EXPECT_EQ(results[i] == platform::kErrorSuccess, cases[i].passes)
          << label << ": " << cases[i].what << " gave " << results[i];
    }
  }

  std::unique_ptr<NetworkLab> lab_;
  std::vector<std::unique_ptr<platform::LabEchoServer>> echoes_;
};

TEST_F(ProtectionTraffic, PreparedKillSwitchLetsOnlyTheServiceAndTheClientAccountOut) {
  const auto in = NetworkLab::kInternetAddress;
  const auto in6 = NetworkLab::kInternetAddress6;
  const auto tunnel = NetworkLab::kServerTunnelAddress;
  // Before any filter the lab carries all of it.
  ExpectTrips({{Trip(LabProtocol::kTcp, in, kEchoPort), true, "tcp"},
               {Trip(LabProtocol::kUdp, in6, kEchoPort), true, "udp ipv6"}},
              "no filter");
  const uint32_t done = InNamespace(lab_->client(), [&] {
    NetworkProtection protection(LabEnvironment(service::ProcessMode::kBroker));
    EXPECT_TRUE(protection.BindOwner(kOwnerSid));
    EXPECT_TRUE(protection.SetClientApplication(kClientProgram));
    EXPECT_TRUE(protection.Prepare(VpnProtocol::kWireGuard, {}));
    ExpectTrips(
        {
            {Trip(LabProtocol::kTcp, in, kEchoPort), false, "tcp"},
            {Trip(LabProtocol::kUdp, in, kEchoPort), false, "udp"},
            {Trip(LabProtocol::kUdp, in, 53), false, "dns udp 53"},
            {Trip(LabProtocol::kTcp, in, 53), false, "dns tcp 53"},
            {Trip(LabProtocol::kTcp, in, 853), false, "dns tcp 853"},
            {Trip(LabProtocol::kTcp, in6, kEchoPort), false, "tcp ipv6"},
            {Trip(LabProtocol::kUdp, in6, kEchoPort), false, "udp ipv6"},
            {Trip(LabProtocol::kTcp, tunnel, kEchoPort), false, "tunnel link before a tunnel"},
            {AsUid(Trip(LabProtocol::kTcp, in, kEchoPort), kOwnerUid + 1), false, "other account"},
            {Marked(Trip(LabProtocol::kTcp, in, kEchoPort)), true, "service tcp"},
            {Marked(Trip(LabProtocol::kUdp, in, 53)), true, "service dns"},
            {Marked(Trip(LabProtocol::kTcp, in6, kEchoPort)), true, "service ipv6"},
            {AsUid(Trip(LabProtocol::kTcp, in, kEchoPort), kOwnerUid), true, "client tcp"},
            {AsUid(Trip(LabProtocol::kUdp, in, 853), kOwnerUid), true, "client udp 853"},
            {AsUid(Trip(LabProtocol::kUdp, in6, kEchoPort), kOwnerUid), true, "client ipv6"},
        },
        "prepared");
    EXPECT_TRUE(protection.Remove(VpnProtocol::kWireGuard));
    return platform::kErrorSuccess;
  });
  EXPECT_EQ(done, platform::kErrorSuccess);
  ExpectTrips({{Trip(LabProtocol::kTcp, in, kEchoPort), true, "tcp after removal"}}, "removed");
}

TEST_F(ProtectionTraffic, TunnelPhasePassesTheTunnelAndBlocksWhatEachSwitchSays) {
  constexpr NetworkProtectionSettings kCombinations[] = {
      {true, true, true},   {false, true, true},   {false, true, false},
      {false, false, true}, {false, false, false},
  };
  const auto in = NetworkLab::kInternetAddress;
  const auto tunnel = NetworkLab::kServerTunnelAddress;
  const uint32_t done = InNamespace(lab_->client(), [&] {
    uint32_t error = 0;
    auto interfaces = platform::NetworkInterfaces::Open(error);
    platform::NetworkLink link;
    EXPECT_EQ(interfaces->LinkByName(lab_->client_tunnel_link(), link), platform::kErrorSuccess);
    NetworkProtection protection(LabEnvironment(service::ProcessMode::kBroker));
    EXPECT_TRUE(protection.BindOwner(kOwnerSid));
    EXPECT_TRUE(protection.SetClientApplication(kClientProgram));
    for (const auto& s : kCombinations) {
      const std::string label = "kill switch " + std::to_string(s.kill_switch) + " dns " +
                                std::to_string(s.dns_protection) + " webrtc " +
                                std::to_string(s.web_rtc_protection);
      EXPECT_TRUE(protection.Prepare(VpnProtocol::kOpenVpn, s)) << label;
      EXPECT_TRUE(protection.ActivateTunnel(VpnProtocol::kOpenVpn, link.index, s)) << label;
      EXPECT_TRUE(protection.IsTunnelPhaseActive(VpnProtocol::kOpenVpn)) << label;
      const bool open = !s.kill_switch;
      ExpectTrips(
          {
              {Trip(LabProtocol::kTcp, tunnel, kEchoPort), true, "tunnel tcp"},
              {Trip(LabProtocol::kUdp, tunnel, kEchoPort), true, "tunnel udp"},
              {Trip(LabProtocol::kTcp, NetworkLab::kServerTunnelAddress6, kEchoPort), true,
               "tunnel ipv6"},
              {Trip(LabProtocol::kTcp, in, kEchoPort), open, "tcp"},
              {Trip(LabProtocol::kUdp, in, kEchoPort), open && !s.web_rtc_protection, "udp"},
              {Trip(LabProtocol::kTcp, in, 53), open && !s.dns_protection, "dns tcp 53"},
              {Trip(LabProtocol::kUdp, in, 853), open && !s.dns_protection && !s.web_rtc_protection,
               "dns udp 853"},
              {Trip(LabProtocol::kTcp, NetworkLab::kInternetAddress6, kEchoPort), false,
               "ipv6 outside the tunnel"},
              // The tunnel replaced the client's permits.
              {AsUid(Trip(LabProtocol::kTcp, in, kEchoPort), kOwnerUid), open, "client account"},
          },
          label);
      EXPECT_TRUE(protection.Remove(VpnProtocol::kOpenVpn)) << label;
    }
    return platform::kErrorSuccess;
  });
  EXPECT_EQ(done, platform::kErrorSuccess);
}

}  // namespace
}  // namespace kivovpn::protection
