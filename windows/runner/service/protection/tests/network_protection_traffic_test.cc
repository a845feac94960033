// Real traffic through the protections: a client namespace behind the filters, an "internet"
// namespace with echo servers, and a direct link to the server namespace standing in for the
// tunnel.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "windows/runner/platform/fakes/lab_command.h"
#include "windows/runner/platform/fakes/lab_socket.h"
#include "windows/runner/platform/fakes/network_lab.h"
#include "windows/runner/platform/fakes/temp_root.h"
#include "windows/runner/platform/fakes/test_prerequisite.h"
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

// Waits up to ten seconds for a file that a child makes.
bool WaitForFile(const std::filesystem::path& path) {
  for (int i = 0; i < 200 && !std::filesystem::exists(path); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::filesystem::exists(path);
}

// The handle of the jump from a hooked chain of the persistent table to its rule chain.
std::string JumpHandle(const std::string& ns, const std::string& chain) {
  std::string listing;
  platform::RunLabCommand(
      {"ip", "netns", "exec", ns, "nft", "-a", "list", "chain", "inet", "kivovpn", chain},
      &listing);
  const std::string marker = "jump " + chain + "_rules # handle ";
  const size_t at = listing.find(marker);
  if (at == std::string::npos) return "";
  const size_t start = at + marker.size();
  return listing.substr(start, listing.find('\n', start) - start);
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
    if (!lab_) return platform::MissingPrerequisite("no network lab here: " + reason);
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

TEST_F(ProtectionTraffic, OutsideDamageToTheHookedChainsIsSeenAndUndone) {
  const LabTrip tcp = Trip(LabProtocol::kTcp, NetworkLab::kInternetAddress, kEchoPort);
  const std::string ns = lab_->client();
  // Each damage as the nft commands that do it; a round trip needs both directions open.
  struct Damage {
    std::function<std::vector<std::vector<std::string>>()> nft;
    const char* what;
  };
  const auto delete_jump = [&](const std::string& chain) {
    return std::vector<std::string>{
        "delete", "rule", "inet", "kivovpn", chain, "handle", JumpHandle(ns, chain)};
  };
  const Damage kDamage[] = {
      {[&] {
         return std::vector{delete_jump("outbound"), delete_jump("inbound")};
       },
       "jumps deleted"},
      {[] {
         return std::vector<std::vector<std::string>>{{"flush", "table", "inet", "kivovpn"}};
       },
       "table flushed"},
  };
  const uint32_t done = InNamespace(ns, [&] {
    NetworkProtection protection(LabEnvironment(service::ProcessMode::kBroker));
    EXPECT_TRUE(protection.BindOwner(kOwnerSid));
    EXPECT_TRUE(protection.Prepare(VpnProtocol::kWireGuard, {}));
    EXPECT_TRUE(protection.RevertToPrepared());
    for (const auto& damage : kDamage) {
      for (auto& command : damage.nft()) {
        EXPECT_EQ(Nft(ns, std::move(command)), platform::kErrorSuccess) << damage.what;
      }
      // The damage is real: traffic leaves.
      ExpectTrips({{tcp, true, "tcp after the damage"}}, damage.what);
      EXPECT_FALSE(protection.IsPolicyVerified()) << damage.what;
      EXPECT_TRUE(protection.RevertToPrepared()) << damage.what;
      EXPECT_TRUE(protection.IsPolicyVerified()) << damage.what;
      ExpectTrips({{tcp, false, "tcp after the repair"},
                   {Marked(tcp), true, "service tcp after the repair"}},
                  damage.what);
    }
    EXPECT_TRUE(protection.Remove(VpnProtocol::kWireGuard));
    return platform::kErrorSuccess;
  });
  EXPECT_EQ(done, platform::kErrorSuccess);
}

TEST_F(ProtectionTraffic, AFlowOpenedInTheTunnelPhaseStopsWhenThePhaseEnds) {
  platform::TempRoot root;
  const auto& dir = root.path();
  // One flow held across the phases: an echo before, and one attempt after the signal. It is UDP,
  // as the lab's TCP echo closes after one byte; the connection mark is kept the same way.
  const std::string script =
      "exec 3<>/dev/udp/$2/$3 || exit 1\n"
      "printf a >&3; IFS= read -r -t 3 -N 1 x <&3 && : > \"$1/before\"\n"
      ": > \"$1/open\"\n"
      "for i in $(seq 200); do [ -e \"$1/go\" ] && break; sleep 0.05; done\n"
      "printf b >&3; IFS= read -r -t 2 -N 1 y <&3 && : > \"$1/after\"\n"
      ": > \"$1/done\"\n";
  const uint32_t done = InNamespace(lab_->client(), [&] {
    uint32_t error = 0;
    auto interfaces = platform::NetworkInterfaces::Open(error);
    platform::NetworkLink link;
    EXPECT_EQ(interfaces->LinkByName(lab_->client_tunnel_link(), link), platform::kErrorSuccess);
    NetworkProtection protection(LabEnvironment(service::ProcessMode::kBroker));
    EXPECT_TRUE(protection.BindOwner(kOwnerSid));
    EXPECT_TRUE(protection.Prepare(VpnProtocol::kOpenVpn, {}));
    EXPECT_TRUE(protection.ActivateTunnel(VpnProtocol::kOpenVpn, link.index, {}));
    auto flow = platform::StartLabCommand(
        {"ip", "netns", "exec", lab_->client(), "bash", "-c", script, "bash", dir.string(),
         NetworkLab::kServerTunnelAddress, std::to_string(kEchoPort)});
    EXPECT_TRUE(flow && WaitForFile(dir / "open"));
    EXPECT_TRUE(std::filesystem::exists(dir / "before")) << "the flow in the tunnel phase";
    EXPECT_TRUE(protection.RevertToPrepared());
    std::ofstream(dir / "go").close();
    EXPECT_TRUE(WaitForFile(dir / "done"));
    if (flow) flow->Join();
    EXPECT_FALSE(std::filesystem::exists(dir / "after")) << "the flow after the tunnel phase";
    EXPECT_TRUE(protection.Remove(VpnProtocol::kOpenVpn));
    return platform::kErrorSuccess;
  });
  EXPECT_EQ(done, platform::kErrorSuccess);
}

}  // namespace
}  // namespace kivovpn::protection
