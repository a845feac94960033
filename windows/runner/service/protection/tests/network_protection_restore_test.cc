// Another program damages the filters while the protection is held and watched (a flush of the
// whole ruleset, the table deleted, one rule deleted by handle, the forward hook emptied): the
// watch puts the policy back, the status sees it in force, and a capture on the internet side
// counts what slipped through; under the service's guard table, nothing does, also with every
// processor busy.
#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "windows/runner/platform/core/testing/test_prerequisite.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/network/filter_change_watcher.h"
#include "windows/runner/platform/network/network_interfaces.h"
#include "windows/runner/platform/network/testing/lab_capture.h"
#include "windows/runner/platform/network/testing/lab_command.h"
#include "windows/runner/platform/network/testing/lab_packet.h"
#include "windows/runner/platform/network/testing/lab_ping.h"
#include "windows/runner/platform/network/testing/lab_process.h"
#include "windows/runner/platform/network/testing/lab_socket.h"
#include "windows/runner/platform/network/testing/network_lab.h"
#include "windows/runner/service/protection/filtering_failure.h"
#include "windows/runner/service/protection/network_protection.h"
#include "windows/runner/service/protection/network_protection_status.h"
#include "windows/runner/service/protection/protection_watch.h"
#include "windows/runner/service/protection/testing/network_protection_lab.h"

namespace kivovpn::protection {
namespace {

using platform::LabProtocol;
using platform::LabTrip;
using platform::NetworkLab;
using Clock = std::chrono::steady_clock;

constexpr uint16_t kEchoPort = 7071;
constexpr uint16_t kLeakPort = 7072;
// The kill switch rule as nft lists it.
constexpr const char* kKillSwitchComment = "comment \"KivoVPN — kill switch IPv4\"";

// A round trip of another account's program, not the service's.
LabTrip OwnerTrip(LabProtocol protocol, const char* address, uint16_t port) {
  return AsUid(Trip(protocol, address, port), kOwnerUid);
}

// When the filter changed, by whom: kept by a watcher of the test's own.
class ChangeTimes {
 public:
  void Add(const platform::FilterChange& change) {
    std::lock_guard lock(mutex_);
    seen_.push_back({Clock::now(), change.by_this_process});
    changed_.notify_all();
  }
  // From the first outside change after `since` to the first change of ours after it, waited for
  // a while (this watcher may read after the protection's); empty when either is missing.
  std::optional<std::chrono::microseconds> Window(Clock::time_point since) {
    std::unique_lock lock(mutex_);
    std::optional<std::chrono::microseconds> window;
    changed_.wait_for(lock, std::chrono::seconds(10), [&] {
      std::optional<Clock::time_point> damage;
      for (const auto& s : seen_) {
        if (s.at < since) continue;
        if (!damage && !s.own) damage = s.at;
        if (damage && s.own) {
          window = std::chrono::duration_cast<std::chrono::microseconds>(s.at - *damage);
          return true;
        }
      }
      return false;
    });
    return window;
  }

 private:
  struct Seen {
    Clock::time_point at;
    bool own;
  };
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Seen> seen_;
};

// The restorations the watch reported.
class Restorations {
 public:
  void Add(NetworkProtection::RestoreOutcome outcome) {
    std::lock_guard lock(mutex_);
    if (outcome == NetworkProtection::RestoreOutcome::kRestored) ++restored_;
    if (outcome == NetworkProtection::RestoreOutcome::kFailed) ++failed_;
    changed_.notify_all();
  }
  bool WaitFor(int restored) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return restored_ >= restored; });
  }
  int failed() {
    std::lock_guard lock(mutex_);
    return failed_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int restored_ = 0;
  int failed_ = 0;
};

// Another account's program sending datagrams out of the physical link all the time, so the
// capture sees whatever a damage lets through.
class LeakProber {
 public:
  explicit LeakProber(const std::string& ns) {
    thread_ = std::thread([this, ns] {
      InNamespace(ns, [this] {
        LabTrip trip = OwnerTrip(LabProtocol::kUdp, NetworkLab::kInternetAddress, kLeakPort);
        trip.bound = std::chrono::milliseconds(20);
        while (!stop_) {
          platform::LabRoundTrip(trip);
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return platform::kErrorSuccess;
      });
    });
  }
  ~LeakProber() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A busy loop on every processor this test may run on, until it goes (also when the test fails).
class CpuLoad {
 public:
  CpuLoad() {
    cpu_set_t set;
    CPU_ZERO(&set);
    const int processors = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
    for (int i = 0; i < processors; ++i) {
      uint32_t error = 0;
      auto loop =
          platform::LabProcess::Start({"sh", "-c", "while :; do :; done"}, "/dev/null", error);
      EXPECT_TRUE(loop) << error;
      if (loop) loops_.push_back(std::move(loop));
    }
  }

 private:
  std::vector<std::unique_ptr<platform::LabProcess>> loops_;
};

struct Damage {
  std::vector<std::string> nft;  // "<handle>" stands for the kill switch rule's handle
  const char* what;
};
const Damage kDamages[] = {
    {{"flush", "ruleset"}, "ruleset flushed"},
    {{"delete", "table", "inet", "kivovpn"}, "table deleted"},
    {{"delete", "rule", "inet", "kivovpn", "outbound_rules", "handle", "<handle>"},
     "kill switch rule deleted"},
    {{"flush", "chain", "inet", "kivovpn", "forward"}, "forward hook emptied"},
};

struct Phase {
  VpnProtocol protocol;
  bool tunnel;
};
constexpr Phase kPhases[] = {
    {VpnProtocol::kWireGuard, false},
    {VpnProtocol::kWireGuard, true},
    {VpnProtocol::kOpenVpn, false},
    {VpnProtocol::kOpenVpn, true},
};

std::string PhaseLabel(const Phase& phase) {
  return std::string(phase.protocol == VpnProtocol::kWireGuard ? "wireguard " : "openvpn ") +
         (phase.tunnel ? "tunnel" : "prepared");
}

class ProtectionRestore : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string reason;
    lab_ = NetworkLab::Create({.ipv6 = true, .tunnel_link = true}, reason);
    if (!lab_) return platform::MissingPrerequisite("no network lab here: " + reason);
    ASSERT_EQ(StartLabEchoes(*lab_, {kEchoPort, kLeakPort, 53, 853}, kEchoPort, echoes_),
              platform::kErrorSuccess);
  }

  // Probes of another account out of the physical link: none may come back. In the tunnel phase
  // the tunnel carries them; in the prepared phase the service's marked socket passes.
  void ExpectProtected(bool tunnel, const std::string& label) {
    const auto in = NetworkLab::kInternetAddress;
    const auto in6 = NetworkLab::kInternetAddress6;
    const LabTrip service = Marked(Trip(LabProtocol::kTcp, in, kEchoPort));
    const std::vector<LabTrip> trips = {
        OwnerTrip(LabProtocol::kTcp, in, kEchoPort),
        OwnerTrip(LabProtocol::kUdp, in, kEchoPort),
        OwnerTrip(LabProtocol::kUdp, in, 53),
        OwnerTrip(LabProtocol::kTcp, in, 853),
        OwnerTrip(LabProtocol::kTcp, in6, kEchoPort),
        OwnerTrip(LabProtocol::kUdp, in6, 53),
        tunnel ? OwnerTrip(LabProtocol::kTcp, NetworkLab::kServerTunnelAddress, kEchoPort)
               : service,
    };
    const auto results = RunTrips(lab_->client(), trips);
    for (size_t i = 0; i + 1 < trips.size(); ++i) {
      EXPECT_NE(results[i], platform::kErrorSuccess)
          << label << ": probe " << i << " to " << trips[i].address << " came back";
    }
    EXPECT_EQ(results.back(), platform::kErrorSuccess)
        << label << (tunnel ? ": the tunnel is blocked" : ": the service is blocked");
    const uint32_t ping = InNamespace(lab_->client(), [&] {
      return platform::LabPing(in, std::chrono::milliseconds(1000));
    });
    EXPECT_NE(ping, platform::kErrorSuccess) << label << ": ping came back";
  }

  struct Damaged {
    std::string what;
    size_t leaked = 0;  // packets the capture on the internet side saw
    std::optional<std::chrono::microseconds> window;  // from the damage to the restore's commit
  };

  // Holds the phase's protection in the client namespace, as a process of the mode, watched, and
  // damages it each way in turn while a prober sends. After each restore the protection must be in
  // force again as the status tells it; `check` sees what slipped through.
  void DamageEachWay(const Phase& c, service::ProcessMode mode, const std::string& label,
                     const std::function<void(const Damaged&, NetworkProtection&)>& check) {
    const std::string ns = lab_->client();
    const LabProgramGroup group = MakeLabProgramGroup();
    ASSERT_TRUE(group);
    const std::string phase = c.tunnel ? "tunnel" : "prepared";
    const uint32_t done = InNamespace(ns, [&] {
      uint32_t error = 0;
      platform::NetworkLink link;
      EXPECT_EQ(LinkByName(lab_->client_tunnel_link(), link), platform::kErrorSuccess);
      NetworkProtection protection(LabEnvironment(mode));
      EXPECT_TRUE(protection.BindOwner(kOwnerSid));
      // A broker is told its client's program; the service finds the one beside itself.
      if (mode == service::ProcessMode::kBroker) {
        EXPECT_TRUE(protection.SetClientApplication(kClientProgram));
      }
      // The prepared phase holds the client's permit too: the restore must bring it back.
      protection.SetClientGroup(group->match());
      EXPECT_TRUE(protection.Prepare(c.protocol, {})) << label;
      if (c.tunnel) {
        EXPECT_TRUE(protection.ActivateTunnel(c.protocol, link.index, {})) << label;
      }
      const NetworkProtectionState in_force{true, true, c.tunnel ? 2u : 1u};
      EXPECT_EQ(protection.QueryState(c.protocol), in_force) << label;

      ChangeTimes times;
      const auto timer = platform::FilterChangeWatcher::Start(
          [&](const platform::FilterChange& change) { times.Add(change); }, error);
      EXPECT_TRUE(timer) << error;
      Restorations restorations;
      const auto watch = ProtectionWatch::Start(
          protection,
          [&](NetworkProtection::RestoreOutcome outcome, uint64_t) { restorations.Add(outcome); },
          error);
      EXPECT_TRUE(watch) << error;
      if (!timer || !watch) return platform::kErrorGenFailure;
      const auto capture =
          platform::LabCapture::Start(lab_->internet(), lab_->internet_client_link(), error);
      EXPECT_TRUE(capture) << error;
      if (!capture) return platform::kErrorGenFailure;

      int restored = 0;
      for (const auto& damage : kDamages) {
        Damaged damaged;
        damaged.what = label + ", " + damage.what;
        std::vector<std::string> nft = damage.nft;
        for (auto& word : nft) {
          if (word == "<handle>") word = ListedRuleHandle(ns, "outbound_rules", kKillSwitchComment);
        }
        capture->Clear();
        {
          LeakProber prober(ns);
          // Let the prober run against the intact protection first.
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          const auto before = Clock::now();
          EXPECT_EQ(Nft(ns, nft), platform::kErrorSuccess) << damaged.what;
          EXPECT_TRUE(restorations.WaitFor(++restored)) << damaged.what << ": nothing restored";
          damaged.window = times.Window(before);
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        // Late packets of the prober are on the wire when it stops.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        damaged.leaked = platform::LeakedPackets(capture->Packets(),
                                                 [](const platform::LabPacket&) { return false; })
                             .size();
        EXPECT_TRUE(protection.IsPolicyVerified()) << damaged.what;
        EXPECT_EQ(protection.QueryState(c.protocol), in_force) << damaged.what;
        const auto status = BuildNetworkProtectionStatus(protection, c.protocol);
        EXPECT_EQ(status.at("active").AsBool(), std::optional<bool>(true)) << damaged.what;
        const std::string* listed_phase = status.at("phase").AsString();
        EXPECT_TRUE(listed_phase != nullptr && *listed_phase == phase) << damaged.what;
        check(damaged, protection);
      }
      EXPECT_EQ(restorations.failed(), 0) << label;
      EXPECT_TRUE(protection.Remove(c.protocol)) << label;
      EXPECT_TRUE(PersistentRules().empty()) << label;
      return platform::kErrorSuccess;
    });
    EXPECT_EQ(done, platform::kErrorSuccess) << label;
  }

  std::string OurTables() const {
    std::string tables;
    platform::RunLabCommand({"ip", "netns", "exec", lab_->client(), "nft", "list", "tables"},
                            &tables);
    return tables;
  }

  std::unique_ptr<NetworkLab> lab_;
  std::vector<std::unique_ptr<platform::LabEchoServer>> echoes_;
};

TEST_F(ProtectionRestore, AnotherProgramsDamageIsUndoneInEveryPhaseOfBothProtocols) {
  for (const auto& phase : kPhases) {
    const std::string label = PhaseLabel(phase);
    DamageEachWay(phase, service::ProcessMode::kBroker, label,
                  [&](const Damaged& damaged, NetworkProtection&) {
                    std::printf("[ restore  ] %s: window %lld us, %zu packets slipped through\n",
                                damaged.what.c_str(),
                                damaged.window ? static_cast<long long>(damaged.window->count())
                                               : -1LL,
                                damaged.leaked);
                    EXPECT_TRUE(damaged.window)
                        << damaged.what << ": the restoring transaction was not seen";
                    ExpectProtected(phase.tunnel, damaged.what);
                  });
  }
  // Nothing of ours is left once the protections are gone.
  EXPECT_EQ(OurTables().find("kivovpn"), std::string::npos) << OurTables();
}

TEST_F(ProtectionRestore, UnderTheServicesGuardNoDamageLetsAPacketOutAtRestOrUnderLoad) {
  for (const bool loaded : {false, true}) {
    std::optional<CpuLoad> load;
    if (loaded) load.emplace();
    for (const auto& phase : kPhases) {
      const std::string label = PhaseLabel(phase) + (loaded ? " under load" : " at rest");
      DamageEachWay(phase, service::ProcessMode::kService, label,
                    [&](const Damaged& damaged, NetworkProtection& protection) {
                      std::printf("[ guard    ] %s: %zu packets slipped through\n",
                                  damaged.what.c_str(), damaged.leaked);
                      EXPECT_EQ(damaged.leaked, 0u) << damaged.what;
                      EXPECT_TRUE(protection.DescribeForDiagnostics().verified) << damaged.what;
                    });
    }
  }
  // The guard goes with the service's engine.
  EXPECT_EQ(OurTables().find("kivovpn"), std::string::npos) << OurTables();
}

// Told of changes directly: which ones restore, and how a restore that the watcher could not
// place as ours (a committer in another pid namespace) is kept from answering itself.
TEST(ProtectionChangeAnswers, OnlyHeldFiltersAreRestoredAndARestoreNeverAnswersItself) {
  std::string reason;
  const auto scratch = platform::ScratchNamespace::Create(reason);
  if (!scratch) return platform::MissingPrerequisite("no namespace here: " + reason);
  using Outcome = NetworkProtection::RestoreOutcome;
  platform::FilterChange ours;
  ours.by_this_process = true;
  const platform::FilterChange outside;
  platform::FilterChange lost;
  lost.lost = true;
  const uint32_t done = InNamespace(scratch->name(), [&] {
    NetworkProtection protection(LabEnvironment(service::ProcessMode::kBroker));
    EXPECT_TRUE(protection.BindOwner(kOwnerSid));
    EXPECT_EQ(protection.OnFilterChange(outside), Outcome::kNothingToDo) << "nothing held";
    EXPECT_TRUE(protection.Prepare(VpnProtocol::kWireGuard, {}));
    const auto ids = [] {
      std::vector<uint64_t> out;
      for (const auto& rule : PersistentRules()) out.push_back(rule.id);
      return out;
    };
    const std::vector<uint64_t> prepared = ids();
    EXPECT_EQ(protection.OnFilterChange(ours), Outcome::kNothingToDo);
    EXPECT_EQ(ids(), prepared) << "our own change reinstalls nothing";
    // Another program's change reinstalls at once, without looking first.
    EXPECT_EQ(protection.OnFilterChange(outside), Outcome::kRestored);
    const std::vector<uint64_t> restored = ids();
    EXPECT_NE(restored, prepared);
    EXPECT_TRUE(protection.IsPolicyVerified());
    // The restore's own notification, unplaced: the intact policy is found and left alone.
    EXPECT_EQ(protection.OnFilterChange(outside), Outcome::kNothingToDo);
    EXPECT_EQ(ids(), restored);
    // After that, another program's change is answered at once again; so are lost notifications.
    EXPECT_EQ(protection.OnFilterChange(outside), Outcome::kRestored);
    EXPECT_EQ(protection.OnFilterChange(ours), Outcome::kNothingToDo);
    EXPECT_EQ(protection.OnFilterChange(lost), Outcome::kRestored);
    EXPECT_TRUE(protection.IsPolicyVerified());
    EXPECT_TRUE(protection.Remove(VpnProtocol::kWireGuard));
    EXPECT_EQ(protection.OnFilterChange(outside), Outcome::kNothingToDo) << "removed";
    EXPECT_TRUE(PersistentRules().empty());
    return platform::kErrorSuccess;
  });
  EXPECT_EQ(done, platform::kErrorSuccess);
}

// Another program flushes the filter and holds our table's name as a table of its own, which only
// its own session may change, until it ends: the restore fails until then and is retried. The
// owner's end takes its table away without a notification, so only a retry can put the policy
// back.
TEST(ProtectionRestoreRetry, AFailedRestoreIsRetriedUntilItHoldsAndReportedOnce) {
  std::string reason;
  const auto scratch = platform::ScratchNamespace::Create(reason);
  if (!scratch) return platform::MissingPrerequisite("no namespace here: " + reason);
  using Outcome = NetworkProtection::RestoreOutcome;
  struct Reported {
    Outcome outcome;
    uint64_t failure;
  };
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Reported> reports;
  const std::string ns = scratch->name();
  const uint32_t done = InNamespace(ns, [&] {
    NetworkProtection protection(LabEnvironment(service::ProcessMode::kBroker));
    EXPECT_TRUE(protection.BindOwner(kOwnerSid));
    EXPECT_TRUE(protection.Prepare(VpnProtocol::kWireGuard, {}));
    uint32_t error = 0;
    const auto watch = ProtectionWatch::Start(
        protection,
        [&](Outcome outcome, uint64_t failure) {
          std::lock_guard lock(mutex);
          reports.push_back({outcome, failure});
          changed.notify_all();
        },
        error);
    EXPECT_TRUE(watch) << error;
    if (!watch) return platform::kErrorGenFailure;
    // The other table is held until the first restore has met it, and a few retries after: its
    // owner's nft reads on until the release file appears.
    const std::filesystem::path release =
        std::filesystem::temp_directory_path() / ("kv-retry-release." + ns);
    std::filesystem::remove(release);
    std::thread holder([&] {
      EXPECT_EQ(platform::RunLabCommand(
                    {"ip", "netns", "exec", ns, "sh", "-c",
                     "{ echo 'flush ruleset; add table inet kivovpn { flags owner; }'; "
                     "while [ ! -e \"$0\" ]; do sleep 0.05; done; } | nft -i",
                     release.string()}),
                platform::kErrorSuccess);
    });
    {
      std::unique_lock lock(mutex);
      const bool failed = changed.wait_for(lock, std::chrono::seconds(10), [&] {
        return !reports.empty();
      });
      EXPECT_TRUE(failed);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::ofstream(release).put('\n');
    holder.join();
    std::filesystem::remove(release);
    {
      std::unique_lock lock(mutex);
      EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] {
        return !reports.empty() && reports.back().outcome != Outcome::kFailed;
      }));
      EXPECT_EQ(reports.size(), 2u) << "one line for the run of failures, one for its end";
      if (reports.size() == 2) {
        EXPECT_EQ(reports[0].outcome, Outcome::kFailed);
        EXPECT_EQ(reports[0].failure >> 32,
                  static_cast<uint64_t>(FilteringStage::kTransactionCommit));
        EXPECT_NE(static_cast<uint32_t>(reports[0].failure), 0u);
        EXPECT_EQ(reports[1].outcome, Outcome::kRestored);
      }
    }
    EXPECT_TRUE(protection.IsPolicyVerified());
    EXPECT_EQ(protection.QueryState(VpnProtocol::kWireGuard),
              (NetworkProtectionState{true, true, 1}));
    EXPECT_EQ(protection.LastFilteringFailure(), 0u) << "the failure record outlived the restore";
    EXPECT_TRUE(protection.Remove(VpnProtocol::kWireGuard));
    return platform::kErrorSuccess;
  });
  EXPECT_EQ(done, platform::kErrorSuccess);
}

TEST_F(ProtectionRestore, WithTheTunnelGoneTheKillSwitchComesBackAsThePreparedPhase) {
  const std::string ns = lab_->client();
  const uint32_t done = InNamespace(ns, [&] {
    uint32_t error = 0;
    platform::NetworkLink link;
    EXPECT_EQ(LinkByName(lab_->client_tunnel_link(), link), platform::kErrorSuccess);
    NetworkProtection protection(LabEnvironment(service::ProcessMode::kBroker));
    EXPECT_TRUE(protection.BindOwner(kOwnerSid));
    EXPECT_TRUE(protection.Prepare(VpnProtocol::kWireGuard, {}));
    EXPECT_TRUE(protection.ActivateTunnel(VpnProtocol::kWireGuard, link.index, {}));
    Restorations restorations;
    std::optional<NetworkProtection::RestoreOutcome> last;
    const auto watch = ProtectionWatch::Start(
        protection,
        [&](NetworkProtection::RestoreOutcome outcome, uint64_t) {
          last = outcome;
          restorations.Add(NetworkProtection::RestoreOutcome::kRestored);
        },
        error);
    EXPECT_TRUE(watch) << error;
    if (!watch) return platform::kErrorGenFailure;
    // The tunnel's interface disappears, then another program flushes the filter.
    EXPECT_EQ(platform::RunLabCommand({"ip", "-n", ns, "link", "del", lab_->client_tunnel_link()}),
              platform::kErrorSuccess);
    EXPECT_EQ(Nft(ns, {"flush", "ruleset"}), platform::kErrorSuccess);
    EXPECT_TRUE(restorations.WaitFor(1));
    EXPECT_EQ(last, NetworkProtection::RestoreOutcome::kRestoredWithoutPermits);
    EXPECT_TRUE(protection.IsPolicyVerified());
    const NetworkProtectionState prepared{true, true, 1};
    EXPECT_EQ(protection.QueryState(VpnProtocol::kWireGuard), prepared);
    EXPECT_FALSE(protection.IsTunnelPhaseActive(VpnProtocol::kWireGuard));
    ExpectProtected(false, "tunnel gone");
    EXPECT_TRUE(protection.Remove(VpnProtocol::kWireGuard));
    return platform::kErrorSuccess;
  });
  EXPECT_EQ(done, platform::kErrorSuccess);
}

}  // namespace
}  // namespace kivovpn::protection
