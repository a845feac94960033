// What a guest behind the client sends (a container, a VM, a device sharing the client's
// connection), with real traffic: the client forwards and masquerades it, and with the kill switch
// it leaves only through the tunnel, in every phase, after outside damage, after the service is
// killed and at boot. A capture on the internet side of the client's link shows what crossed it.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "windows/runner/platform/core/testing/temp_root.h"
#include "windows/runner/platform/core/testing/test_prerequisite.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/ipc/testing/test_child.h"
#include "windows/runner/platform/network/filter_engine.h"
#include "windows/runner/platform/network/network_interfaces.h"
#include "windows/runner/platform/network/testing/lab_command.h"
#include "windows/runner/platform/network/testing/lab_leak_check.h"
#include "windows/runner/platform/network/testing/lab_socket.h"
#include "windows/runner/platform/network/testing/network_lab.h"
#include "windows/runner/service/protection/network_protection.h"
#include "windows/runner/service/protection/protection_watch.h"
#include "windows/runner/service/protection/testing/network_protection_lab.h"

namespace kivovpn::protection {
namespace {

using platform::LabProtocol;
using platform::NetworkLab;

constexpr uint16_t kEchoPort = 7073;
constexpr NetworkProtectionSettings kKillSwitchOff{false, true, true};
constexpr const char* kKillSwitchComment = "comment \"KivoVPN — kill switch IPv4\"";

// Nothing but the guest's probes would cross: the tunnel link is not the one captured.
const platform::LabTunnelPackets kNoTunnel = [](const platform::LabPacket&) { return false; };

// The restorations the watch reported.
class Restorations {
 public:
  void Add(NetworkProtection::RestoreOutcome outcome) {
    std::lock_guard lock(mutex_);
    if (outcome == NetworkProtection::RestoreOutcome::kRestored) ++restored_;
    changed_.notify_all();
  }
  bool WaitFor(int restored) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return restored_ >= restored; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int restored_ = 0;
};

class ForwardedTraffic : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string reason;
    lab_ = NetworkLab::Create({.ipv6 = true, .tunnel_link = true, .guest = true}, reason);
    if (!lab_) return platform::MissingPrerequisite("no network lab here: " + reason);
    uint32_t error = 0;
    leak_check_ = platform::LabLeakCheck::StartFromGuest(*lab_, error);
    ASSERT_TRUE(leak_check_) << error;
    ASSERT_EQ(StartLabEchoes(*lab_, {}, kEchoPort, echoes_), platform::kErrorSuccess);
  }

  // What the guest sends into the tunnel, in both families: whether it comes back as expected.
  void ExpectTunnel(bool passes, const std::string& label) {
    const std::vector<platform::LabTrip> trips = {
        Trip(LabProtocol::kTcp, NetworkLab::kServerTunnelAddress, kEchoPort),
        Trip(LabProtocol::kUdp, NetworkLab::kServerTunnelAddress, kEchoPort),
        Trip(LabProtocol::kTcp, NetworkLab::kServerTunnelAddress6, kEchoPort),
    };
    const auto results = RunTrips(lab_->guest(), trips);
    for (size_t i = 0; i < trips.size(); ++i) {
      EXPECT_EQ(results[i] == platform::kErrorSuccess, passes)
          << label << ": into the tunnel to " << trips[i].address << " gave " << results[i];
    }
  }

  // Every guest probe reaches the internet, or none does and nothing of it crosses the link.
  void ExpectInternet(bool open, const std::string& label) {
    if (open) {
      EXPECT_TRUE(leak_check_->EveryProbeCrosses()) << label;
    } else {
      EXPECT_TRUE(leak_check_->NothingLeaks(kNoTunnel)) << label;
    }
  }

  uint32_t Ip(std::vector<std::string> args) {
    args.insert(args.begin(), "ip");
    return platform::RunLabCommand(args);
  }

  std::unique_ptr<NetworkLab> lab_;
  std::unique_ptr<platform::LabLeakCheck> leak_check_;
  std::vector<std::unique_ptr<platform::LabEchoServer>> echoes_;
};

TEST_F(ForwardedTraffic, LeavesOnlyThroughTheTunnelInEveryPhase) {
  const std::string ns = lab_->client();
  const uint32_t done = InNamespace(ns, [&] {
    platform::NetworkLink link;
    EXPECT_EQ(LinkByName(lab_->client_tunnel_link(), link), platform::kErrorSuccess);
    NetworkProtection protection(LabEnvironment(service::ProcessMode::kBroker));
    EXPECT_TRUE(protection.BindOwner(kOwnerSid));
    EXPECT_TRUE(protection.SetClientApplication(kClientProgram));
    const auto wireguard = VpnProtocol::kWireGuard;
    struct Phase {
      const char* what;
      std::function<void()> enter;
      bool internet;
      bool tunnel;
    };
    const Phase kPhases[] = {
        {"no protection", [] {}, true, true},
        {"kill switch off",
         [&] {
           EXPECT_TRUE(protection.Prepare(wireguard, kKillSwitchOff));
           EXPECT_TRUE(protection.ActivateTunnel(wireguard, link.index, kKillSwitchOff));
         },
         true, true},
        {"prepared",
         [&] {
           EXPECT_TRUE(protection.Remove(wireguard));
           EXPECT_TRUE(protection.Prepare(wireguard, {}));
         },
         false, false},
        {"tunnel", [&] { EXPECT_TRUE(protection.ActivateTunnel(wireguard, link.index, {})); },
         false, true},
        // The forward hook emptied from outside: the check sees it and the guest leaks.
        {"forward chain flushed",
         [&] {
           EXPECT_EQ(Nft(ns, {"flush", "chain", "inet", "kivovpn", "forward"}),
                     platform::kErrorSuccess);
           EXPECT_FALSE(protection.IsPolicyVerified());
         },
         true, true},
        // One more change while watched: the restore puts back the whole set, forward hook too.
        {"forward kill switch deleted while watched",
         [&] {
           Restorations restorations;
           uint32_t error = 0;
           const auto watch = ProtectionWatch::Start(
               protection,
               [&](NetworkProtection::RestoreOutcome outcome, uint64_t) {
                 restorations.Add(outcome);
               },
               error);
           ASSERT_TRUE(watch) << error;
           const std::string handle = ListedRuleHandle(ns, "forward_rules", kKillSwitchComment);
           EXPECT_EQ(
               Nft(ns, {"delete", "rule", "inet", "kivovpn", "forward_rules", "handle", handle}),
               platform::kErrorSuccess);
           EXPECT_TRUE(restorations.WaitFor(1));
           EXPECT_TRUE(protection.IsPolicyVerified());
         },
         false, true},
        // The server stops answering; the tunnel interface stays.
        {"peer gone",
         [&] {
           EXPECT_EQ(Ip({"-n", lab_->server(), "link", "set", lab_->server_tunnel_link(), "down"}),
                     platform::kErrorSuccess);
         },
         false, false},
        // The tunnel interface goes too, as in a reconnect: its routes fall back to the link.
        {"tunnel interface gone",
         [&] {
           EXPECT_EQ(Ip({"-n", ns, "link", "delete", lab_->client_tunnel_link()}),
                     platform::kErrorSuccess);
         },
         false, false},
        {"removed", [&] { EXPECT_TRUE(protection.Remove(wireguard)); }, true, false},
    };
    for (const auto& phase : kPhases) {
      phase.enter();
      ExpectInternet(phase.internet, phase.what);
      ExpectTunnel(phase.tunnel, phase.what);
    }
    return platform::kErrorSuccess;
  });
  EXPECT_EQ(done, platform::kErrorSuccess);
}

TEST_F(ForwardedTraffic, StaysInAfterTheServiceIsKilledAndWithTheBootTableAlone) {
  const std::string ns = lab_->client();
  const LabProgramGroup group = MakeLabProgramGroup();
  ASSERT_TRUE(group);
  // Entered by nsenter, which keeps the mount namespace where the client's group resolves.
  const auto holder = platform::StartLabCommand(
      {"nsenter", "--net=/run/netns/" + ns, KIVOVPN_PROTECTION_HOLDER, "prepare", kOwnerSid,
       group->match().path, std::to_string(group->match().level)});
  ASSERT_TRUE(holder);
  EXPECT_EQ(InNamespace(ns,
                        [&] {
                          uint32_t error = 0;
                          auto reader = platform::FilterEngine::OpenWithoutTable(error);
                          std::vector<uint32_t> holders;
                          // The holder's permit table shows that its install is done.
                          for (int i = 0; i < 500 && holders.empty() && reader; ++i) {
                            std::this_thread::sleep_for(std::chrono::milliseconds(20));
                            reader->ListPermitHolders(holders);
                          }
                          return holders.empty() ? platform::kErrorTimeout
                                                 : platform::kErrorSuccess;
                        }),
            platform::kErrorSuccess);
  ExpectInternet(false, "held by the service");
  holder->Kill();
  holder->Join();
  ExpectInternet(false, "the service killed");

  platform::TempRoot root;
  auto env = LabEnvironment(service::ProcessMode::kService);
  env.boot_protection_folder = root.paths().MachineState();
  const uint32_t done = InNamespace(ns, [&] {
    // The next start adopts the set and keeps its boot-time filters for the machine's start.
    {
      NetworkProtection service(env);
      std::string sid;
      EXPECT_TRUE(service.RecoverPersisted(&sid));
      EXPECT_EQ(sid, kOwnerSid);
    }
    // A restart of the machine forgets every table; the boot mode loads the boot table alone.
    for (const char* table : {"kivovpn", "kivovpn_boot"}) {
      Nft(ns, {"delete", "table", "inet", table});
    }
    ExpectInternet(true, "restarted, before the boot mode");
    EXPECT_EQ(platform::RunLabCommand({"ip", "netns", "exec", ns, "env",
                                       "KIVOVPN_ROOT=" + root.path().string(),
                                       KIVOVPN_SERVICE_PROGRAM, "--kivovpn-boot-protection"}),
              platform::kErrorSuccess);
    ExpectInternet(false, "boot table");
    NetworkProtection service(env);
    std::string sid;
    EXPECT_TRUE(service.RecoverPersisted(&sid));
    ExpectInternet(false, "recovered after the boot");
    EXPECT_TRUE(service.Remove(VpnProtocol::kOpenVpn));
    ExpectInternet(true, "removed");
    return platform::kErrorSuccess;
  });
  EXPECT_EQ(done, platform::kErrorSuccess);
}

}  // namespace
}  // namespace kivovpn::protection
