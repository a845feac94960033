// The diagnostics probe against a module brought up through its own operations: a real protection
// on the packet filter of a scratch namespace, a veth end there as the tunnel adapter, the
// caller's real secure store and files, and a scripted tunnel service and peer.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "windows/runner/common/codec/encoded_method_result.h"
#include "windows/runner/common/native_diagnostics/utc_clock.h"
#include "windows/runner/platform/core/fakes/clock_fake.h"
#include "windows/runner/platform/core/testing/temp_root.h"
#include "windows/runner/platform/core/testing/test_prerequisite.h"
#include "windows/runner/platform/network/network_interfaces.h"
#include "windows/runner/platform/network/testing/namespace_links.h"
#include "windows/runner/platform/network/testing/namespace_thread.h"
#include "windows/runner/platform/network/testing/network_lab.h"
#include "windows/runner/platform/security/caller_token.h"
#include "windows/runner/service/network/tunnel_network_probe.h"
#include "windows/runner/service/protection/testing/network_protection_lab.h"
#include "windows/runner/service/wireguard/handshake_stall.h"
#include "windows/runner/service/wireguard/wireguard_runtime.h"

namespace kivovpn::wireguard {
namespace {

using codec::TypedValue;
using codec::TypedValueList;
using codec::TypedValueMap;
using network::CheckResult;
using protection::kOwnerSid;
using snapshot::TunnelDiagnostics;

constexpr char kServerKey[] = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
constexpr char kOtherSid[] = "S-1-22-1-4343";
constexpr uint64_t kUnitsPerMs = 10000;
// Wall-clock time of the tests, in the handshake's units (a day in 2026).
constexpr uint64_t kSystemNow = 134100000000000000ULL;

// The tunnel service and its peer as a test scripts them. A connect's service start can be held
// inside the double, and a hook can run at the next read of the peer's counters.
class ScriptedTunnel final : public WireGuardTunnel {
 public:
  explicit ScriptedTunnel(uint32_t adapter_index) : adapter_index_(adapter_index) {}

  void SetService(TunnelServiceState service) {
    const std::lock_guard lock(mutex_);
    service_ = service;
  }
  void SetStatistics(PeerStatistics statistics) {
    const std::lock_guard lock(mutex_);
    statistics_ = statistics;
  }
  void FailStatisticsReads() {
    const std::lock_guard lock(mutex_);
    statistics_.reset();
  }
  void OnNextRead(std::function<void()> on_read) { on_read_ = std::move(on_read); }
  // The next service start signals `entered` and waits for `release`.
  void HoldNextStart(std::promise<void>& entered, std::shared_future<void> release) {
    const std::lock_guard lock(mutex_);
    hold_ = [&entered, release] {
      entered.set_value();
      release.wait();
    };
  }

  bool EnsureService(const std::string&, WireGuardFailureCode&, uint64_t) override {
    std::function<void()> hold;
    {
      const std::lock_guard lock(mutex_);
      hold = std::exchange(hold_, nullptr);
    }
    if (hold) hold();
    SetService({platform::kServiceRunning, true});
    return true;
  }
  bool StopService(WireGuardFailureCode&, uint64_t) override {
    SetService({platform::kServiceStopped, true});
    return true;
  }
  bool DeleteService(WireGuardFailureCode& code) override { return StopService(code, 0); }
  TunnelServiceState QueryService() override {
    const std::lock_guard lock(mutex_);
    return service_;
  }
  std::optional<uint64_t> OpenAdapter(uint64_t) override { return adapter_index_; }
  std::optional<PeerStatistics> ReadPeerHandshake(std::string_view key) override {
    if (const std::function<void()> on_read = std::exchange(on_read_, nullptr)) on_read();
    const std::lock_guard lock(mutex_);
    if (key != kServerKey) return std::nullopt;
    return statistics_;
  }
  std::optional<uint32_t> InterfaceIndex(uint64_t luid) override {
    return luid == adapter_index_ ? std::optional<uint32_t>(adapter_index_) : std::nullopt;
  }
  // What the peer's counters read after a nudge through the tunnel: `answer`, or unchanged.
  void AnswerNudgesWith(std::optional<PeerStatistics> answer) {
    const std::lock_guard lock(mutex_);
    nudge_answer_ = answer;
  }
  int nudges() {
    const std::lock_guard lock(mutex_);
    return nudges_;
  }
  bool NudgeHandshake(const std::vector<std::string>&, uint64_t) override {
    const std::lock_guard lock(mutex_);
    ++nudges_;
    if (nudge_answer_) statistics_ = nudge_answer_;
    return true;
  }

 private:
  const uint32_t adapter_index_;
  std::mutex mutex_;
  TunnelServiceState service_;
  std::optional<PeerStatistics> statistics_;
  std::function<void()> hold_;
  std::function<void()> on_read_;
  std::optional<PeerStatistics> nudge_answer_;
  int nudges_ = 0;
};

class FixedCaller final : public dispatch::CallerAccountSource {
 public:
  std::string GetCallerAccount() override { return kOwnerSid; }
};

// One module with everything it works with, made and used inside the namespace.
struct Module {
  explicit Module(const platform::TempRoot& root, uint32_t adapter_index)
      : tunnel(adapter_index),
        store(root.paths(), clock, sleeper),
        diagnostics(root.paths(), native_diagnostics::SystemUtcClock(),
                    native_diagnostics::CallerPolicy::kCallerRequired),
        config_file(root.paths(), clock, diagnostics),
        runtime(WireGuardRuntimeEnvironment{
            .clock = clock,
            .sleeper = sleeper,
            .tunnel = tunnel,
            .protection = protection,
            .store = store,
            .diagnostics = diagnostics,
            .utc_clock = native_diagnostics::SystemUtcClock(),
            .config_file = config_file,
            .caller = caller,
            .resolve_host = [](std::string_view, uint64_t,
                               std::vector<std::string>&) { return false; },
            .resolve_api_host = [](std::vector<std::string>&) { return false; },
            .system_time = [this] { return system_now.load(); },
            .probe_network =
                [&root](const network::TunnelNetworkExpectation& expectation) {
                  return network::ProbeTunnelNetworkState(expectation, root.paths());
                },
        }) {}

  // Runs one operation; its error code, empty on success.
  std::string Request(const std::string& name, TypedValue arguments = nullptr) {
    codec::EncodedMethodResult reply;
    runtime.HandleWireGuardRequest({name, std::move(arguments)}, reply);
    return reply.error_code();
  }

  TunnelDiagnostics Probe(std::string_view sid = kOwnerSid,
                          NetworkChecks checks = NetworkChecks::kSkip) {
    TunnelDiagnostics record;
    record.phase = "left over";  // the probe must replace all of it
    runtime.ProbeWireGuardForDiagnostics(record, sid, checks);
    return record;
  }

  platform::FakeClock clock;
  platform::FakeSleeper sleeper{clock};
  std::atomic<uint64_t> system_now{kSystemNow};
  ScriptedTunnel tunnel;
  protection::NetworkProtection protection{
      protection::LabEnvironment(service::ProcessMode::kService)};
  secure_store::SecureStore store;
  native_diagnostics::NativeDiagnostics diagnostics;
  TunnelConfigFile config_file;
  FixedCaller caller;
  WireGuardRuntime runtime;
};

TypedValue ConnectArguments() {
  return TypedValue(TypedValueMap{
      {"address", "10.64.0.2/32"},
      {"dns", TypedValue(TypedValueList{"10.64.0.1"})},
      {"serverPublicKey", kServerKey},
      {"endpoint", "198.18.2.2:51820"},
      {"allowedIps", TypedValue(TypedValueList{"10.64.0.0/24"})},
  });
}

// Every field as the empty record has it: nothing of the module, no service, checks skipped.
void ExpectEmpty(const TunnelDiagnostics& record) {
  EXPECT_TRUE(record == TunnelDiagnostics::Init());
  EXPECT_EQ(record.phase, "unknown");
  EXPECT_EQ(record.cleanup_state, "unknown");
}

class WireGuardProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string reason;
    scratch_ = platform::ScratchNamespace::Create(reason);
    if (!scratch_) return platform::MissingPrerequisite("no network namespace here: " + reason);
    ASSERT_TRUE(root_.MakeUserHome(protection::kOwnerUid));
    // The program-data folder that holds the root-only runtime folder.
    std::filesystem::create_directories(root_.path() / "var/lib");
    std::filesystem::permissions(root_.path() / "var", std::filesystem::perms(0755));
    std::filesystem::permissions(root_.path() / "var/lib", std::filesystem::perms(0755));
    // The tunnel adapter as the tunnel service would leave it: up, its address and route. One
    // end of a veth pair whose other end stays in the namespace stands in for it.
    const std::string& ns = scratch_->name();
    const std::string link = platform::UniqueLinkName('w');
    const std::string peer = platform::UniqueLinkName('p');
    ASSERT_EQ(
        platform::IpInNamespace(ns, {"link", "add", link, "type", "veth", "peer", "name", peer}),
        0u);
    ASSERT_EQ(platform::IpInNamespace(ns, {"link", "set", peer, "up"}), 0u);
    ASSERT_EQ(platform::IpInNamespace(ns, {"link", "set", link, "up"}), 0u);
    ASSERT_EQ(platform::IpInNamespace(ns, {"addr", "add", "10.64.0.2/32", "dev", link}), 0u);
    ASSERT_EQ(platform::IpInNamespace(ns, {"route", "add", "10.64.0.0/24", "dev", link}), 0u);
    ASSERT_TRUE(platform::RunInNamespaceThread(ns, [&] {
      uint32_t error = 0;
      const auto interfaces = platform::NetworkInterfaces::Open(error);
      platform::NetworkLink found;
      ASSERT_TRUE(interfaces);
      ASSERT_EQ(interfaces->LinkByName(link, found), 0u);
      adapter_index_ = found.index;
    }));
  }

  // Runs the body inside the namespace, as the owner, on a module whose tunnel is connected with a
  // handshake 5 s old.
  void WithConnectedModule(const std::function<void(Module&)>& body) {
    ASSERT_TRUE(platform::RunInNamespaceThread(scratch_->name(), [&] {
      const platform::CallerTokenScope caller(
          platform::CallerToken::FromUid(protection::kOwnerUid));
      Module module(root_, adapter_index_);
      ASSERT_TRUE(module.protection.BindOwner(kOwnerSid));
      ASSERT_EQ(module.Request("getOrCreatePublicKey",
                               TypedValue(TypedValueMap{{"accountId", "acct-1"}})),
                "");
      module.tunnel.SetStatistics({100, 200, kSystemNow - 5000 * kUnitsPerMs});
      ASSERT_EQ(module.Request("connect", ConnectArguments()), "");
      body(module);
      EXPECT_EQ(module.Request("disconnect"), "");
    }));
  }

  std::unique_ptr<platform::ScratchNamespace> scratch_;
  platform::TempRoot root_;
  uint32_t adapter_index_ = 0;
};

TEST_F(WireGuardProbeTest, AConnectedTunnelIsDescribedForItsOwnerOnly) {
  WithConnectedModule([&](Module& module) {
    const uint64_t connected_at = module.clock.NowMs();
    module.clock.Advance(60000);
    module.tunnel.SetStatistics({1000, 2000, kSystemNow - 5000 * kUnitsPerMs});

    const TunnelDiagnostics record = module.Probe(kOwnerSid, NetworkChecks::kProbe);
    EXPECT_NE(record.generation, 0u);
    EXPECT_EQ(record.activity_tick, connected_at);
    EXPECT_EQ(record.session_marker, 0u);
    EXPECT_TRUE(record.active);
    EXPECT_TRUE(record.connected);
    EXPECT_FALSE(record.attempt_failed);
    EXPECT_FALSE(record.cleanup_failed);
    EXPECT_EQ(record.cleanup_state, "not_requested");
    EXPECT_EQ(record.phase, "completed");
    EXPECT_EQ(record.reconnect_count, 0u);
    EXPECT_EQ(record.connection_duration_ms, 60000u);
    EXPECT_EQ(record.bytes_sent, 1000u);
    EXPECT_EQ(record.bytes_received, 2000u);
    EXPECT_EQ(record.handshake_age_ms, 5000u);
    EXPECT_FALSE(record.freshness_ms || record.engine_connect_ms || record.dco_failures);
    EXPECT_TRUE(record.first_error.empty() && record.last_error.empty());
    // The published expectation against the namespace: the dummy adapter with its address and
    // route; the DNS servers were compared too.
    EXPECT_EQ(record.adapter, CheckResult::kPassed);
    EXPECT_EQ(record.ipv4, CheckResult::kPassed);
    EXPECT_EQ(record.configured_ipv4_count, 1u);
    EXPECT_EQ(record.ipv6, CheckResult::kSkipped);
    EXPECT_EQ(record.routing, CheckResult::kPassed);
    EXPECT_NE(record.dns, CheckResult::kSkipped);
    EXPECT_TRUE(module.runtime.IsWireGuardProbeCurrent(kOwnerSid, record));

    const TunnelDiagnostics unchecked = module.Probe();
    EXPECT_TRUE(unchecked.connected);
    EXPECT_EQ(unchecked.adapter, CheckResult::kSkipped);
    EXPECT_EQ(unchecked.dns, CheckResult::kSkipped);
    EXPECT_FALSE(unchecked.configured_ipv4_count);

    // Another account, or none, learns nothing, and its cached record is never current.
    ExpectEmpty(module.Probe(kOtherSid));
    ExpectEmpty(module.Probe(""));
    EXPECT_FALSE(module.runtime.IsWireGuardProbeCurrent(kOtherSid, record));

    // Read-only operations leave the record current; any other makes it stale.
    EXPECT_EQ(module.Request("isConnected"), "");
    EXPECT_EQ(module.Request("networkProtectionStatus"), "");
    EXPECT_TRUE(module.runtime.IsWireGuardProbeCurrent(kOwnerSid, record));
    EXPECT_EQ(module.Request("suspendForMigration"), "");
    EXPECT_FALSE(module.runtime.IsWireGuardProbeCurrent(kOwnerSid, record));

    // The stopped service: known, clean-up completed, nothing of the peer.
    const TunnelDiagnostics stopped = module.Probe();
    EXPECT_TRUE(stopped.active);
    EXPECT_FALSE(stopped.connected);
    EXPECT_EQ(stopped.cleanup_state, "completed");
    EXPECT_EQ(stopped.phase, "unknown");
    EXPECT_EQ(stopped.reconnect_count, 0u);
    EXPECT_FALSE(stopped.bytes_sent || stopped.handshake_age_ms || stopped.connection_duration_ms);
    EXPECT_GT(stopped.generation, record.generation);
    EXPECT_TRUE(module.runtime.IsWireGuardProbeCurrent(kOwnerSid, stopped));
  });
}

TEST_F(WireGuardProbeTest, ABusyModuleGivesTheEmptyRecord) {
  WithConnectedModule([&](Module& module) {
    const TunnelDiagnostics before = module.Probe();
    ASSERT_TRUE(before.active);
    TunnelDiagnostics unknown_service = before;
    unknown_service.active = false;

    // A second connect held inside its service start keeps the module's mutex.
    std::promise<void> entered;
    std::promise<void> release;
    module.tunnel.HoldNextStart(entered, release.get_future().share());
    std::thread connect([&] {
      const platform::CallerTokenScope caller(
          platform::CallerToken::FromUid(protection::kOwnerUid));
      EXPECT_EQ(module.Request("connect", ConnectArguments()), "");
    });
    entered.get_future().wait();
    ExpectEmpty(module.Probe(kOwnerSid, NetworkChecks::kProbe));
    EXPECT_FALSE(module.runtime.IsWireGuardProbeCurrent(kOwnerSid, before));
    // A record that knew nothing of the service stays current even now.
    EXPECT_TRUE(module.runtime.IsWireGuardProbeCurrent(kOwnerSid, unknown_service));
    EXPECT_TRUE(module.runtime.IsWireGuardProbeCurrent(kOwnerSid, TunnelDiagnostics::Init()));
    release.set_value();
    connect.join();

    EXPECT_FALSE(module.runtime.IsWireGuardProbeCurrent(kOwnerSid, before));
    EXPECT_TRUE(module.Probe().connected);
  });
}

// A status query holds the module's mutex while it reads the peer's counters: a probe that meets
// such a moment's hold, at its first look or at its last, still gives its record.
TEST_F(WireGuardProbeTest, AStatusQueryHoldingTheMutexForAMomentCostsNoRecord) {
  WithConnectedModule([&](Module& module) {
    for (const bool at_the_end : {false, true}) {
      std::promise<void> entered;
      const auto query = [&] {
        module.tunnel.OnNextRead([&] {
          entered.set_value();
          std::this_thread::sleep_for(std::chrono::milliseconds(150));
        });
        std::thread status([&] { EXPECT_EQ(module.Request("isConnected"), ""); });
        entered.get_future().wait();
        return status;
      };
      std::thread status;
      if (!at_the_end) status = query();
      // Hooked to the probe's own read of the peer, the query holds the mutex for its last look.
      if (at_the_end) module.tunnel.OnNextRead([&] { status = query(); });
      const TunnelDiagnostics record = module.Probe();
      status.join();
      EXPECT_TRUE(record.active) << at_the_end;
      EXPECT_TRUE(record.connected) << at_the_end;
    }
  });
}

TEST_F(WireGuardProbeTest, AnOperationBetweenTheReadsGivesTheEmptyRecord) {
  WithConnectedModule([&](Module& module) {
    // The identity operation for the same account changes nothing of the tunnel, but it is a
    // request that may change the state, and it runs while the probe reads the peer.
    module.tunnel.OnNextRead([&] {
      EXPECT_EQ(module.Request("getOrCreatePublicKey",
                               TypedValue(TypedValueMap{{"accountId", "acct-1"}})),
                "");
    });
    ExpectEmpty(module.Probe());
    EXPECT_TRUE(module.Probe().connected);

    // A service whose state cannot be read: the module's own facts only, current until a
    // request comes.
    module.tunnel.SetService({platform::kServiceRunning, false});
    const TunnelDiagnostics unknown = module.Probe();
    EXPECT_FALSE(unknown.active);
    EXPECT_NE(unknown.generation, 0u);
    EXPECT_NE(unknown.activity_tick, 0u);
    EXPECT_EQ(unknown.cleanup_state, "unknown");
    EXPECT_FALSE(unknown.reconnect_count);
    EXPECT_TRUE(module.runtime.IsWireGuardProbeCurrent(kOwnerSid, unknown));
    module.tunnel.SetService({platform::kServiceRunning, true});

    // Counters that cannot be read: the same facts, as if the service had not answered.
    module.tunnel.FailStatisticsReads();
    const TunnelDiagnostics unread = module.Probe();
    EXPECT_FALSE(unread.active);
    EXPECT_EQ(unread.generation, unknown.generation);
    EXPECT_EQ(unread.cleanup_state, "unknown");
    EXPECT_FALSE(unread.reconnect_count || unread.bytes_sent || unread.handshake_age_ms);
  });
}

TEST_F(WireGuardProbeTest, OnlyAStallOfTheFullLimitMakesTheTunnelLost) {
  WithConnectedModule([&](Module& module) {
    const uint64_t handshake = kSystemNow - 5000 * kUnitsPerMs;
    // The probe's own reads never advance the stall: growth seen only by it is forgotten.
    module.tunnel.SetStatistics({150, 200, handshake});
    EXPECT_TRUE(module.Probe().connected);
    module.clock.Advance(kHandshakeStallLimitMs);
    module.system_now += kHandshakeStallLimitMs * kUnitsPerMs;
    module.tunnel.SetStatistics({180, 200, handshake});
    EXPECT_TRUE(module.Probe().connected);

    // The connected test marks the stall; the probe judges it from there.
    EXPECT_EQ(module.Request("isConnected"), "");
    module.clock.Advance(kHandshakeStallLimitMs - 1);
    module.tunnel.SetStatistics({190, 200, handshake});
    EXPECT_TRUE(module.Probe().connected);
    module.clock.Advance(1);
    module.system_now += kHandshakeStallLimitMs * kUnitsPerMs;
    const TunnelDiagnostics lost = module.Probe();
    EXPECT_TRUE(lost.active);
    EXPECT_FALSE(lost.connected);
    EXPECT_EQ(lost.phase, "unknown");
    EXPECT_FALSE(lost.connection_duration_ms);
    EXPECT_EQ(lost.bytes_sent, 190u);
    EXPECT_EQ(lost.bytes_received, 200u);
    EXPECT_EQ(lost.handshake_age_ms, 5000u + 2 * kHandshakeStallLimitMs);

    // One received byte is the peer again.
    module.tunnel.SetStatistics({190, 201, handshake});
    EXPECT_TRUE(module.Probe().connected);
  });
}

// The network checks nudge the tunnel: the peer passes when its received bytes or handshake move
// within the wait, and leaves the tunnel unanswered otherwise, however recent its handshake.
TEST_F(WireGuardProbeTest, TheNetworkChecksAskThePeerForAnAnswer) {
  const uint64_t handshake = kSystemNow - 5000 * kUnitsPerMs;
  struct Case {
    const char* name;
    std::optional<PeerStatistics> after_nudge;  // since {150, 200, handshake}
    bool unanswered;
  };
  const Case cases[] = {
      {"the peer answers", PeerStatistics{250, 264, handshake}, false},
      {"the peer rekeys", PeerStatistics{400, 200, handshake + 1}, false},
      {"a silent peer", PeerStatistics{250, 200, handshake}, true},
      {"nothing moves", std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WithConnectedModule([&](Module& module) {
      module.tunnel.SetStatistics({150, 200, handshake});
      module.tunnel.AnswerNudgesWith(c.after_nudge);
      // Without the network checks nothing is asked (the connect's own nudges came before).
      const int connect_nudges = module.tunnel.nudges();
      EXPECT_FALSE(module.Probe().unanswered);
      EXPECT_EQ(module.tunnel.nudges(), connect_nudges);
      const uint64_t before = module.clock.NowMs();
      const TunnelDiagnostics record = module.Probe(kOwnerSid, NetworkChecks::kProbe);
      EXPECT_EQ(module.tunnel.nudges(), connect_nudges + 1);
      EXPECT_EQ(record.unanswered, c.unanswered);
      EXPECT_TRUE(record.connected);
      EXPECT_EQ(record.routing, CheckResult::kPassed);
      // A silent peer is waited for a few seconds of the module's clock, no longer.
      EXPECT_LE(module.clock.NowMs() - before, c.unanswered ? 3100u : 100u);
    });
  }
}

TEST_F(WireGuardProbeTest, NumbersOutOfTheirBoundsAreLeftOutNotCapped) {
  struct Case {
    uint64_t since_connect_ms;
    uint64_t handshake_age_units;  // kSystemNow minus the handshake; above it: in the future
    bool future_handshake;
    uint64_t tx;
    uint64_t rx;
    std::optional<uint64_t> duration;
    std::optional<uint64_t> age;
    std::optional<uint64_t> sent;
    std::optional<uint64_t> received;
  };
  constexpr uint64_t kWeekMs = 604800000;
  constexpr uint64_t kAgeLimit = 6048000010000;
  constexpr uint64_t kMaxExact = (uint64_t{1} << 53) - 1;
  const Case cases[] = {
      {kWeekMs, kAgeLimit - 1, false, kMaxExact, kMaxExact, kWeekMs, (kAgeLimit - 1) / kUnitsPerMs,
       kMaxExact, kMaxExact},
      {kWeekMs + 1, kAgeLimit, false, kMaxExact + 1, UINT64_MAX, std::nullopt, std::nullopt,
       std::nullopt, std::nullopt},
      {0, 1, true, 0, 0, 0u, std::nullopt, 0u, 0u},
  };
  WithConnectedModule([&](Module& module) {
    const uint64_t connected_at = module.clock.NowMs();
    for (const Case& c : cases) {
      SCOPED_TRACE(c.since_connect_ms);
      module.clock.Set(connected_at + c.since_connect_ms);
      const uint64_t handshake = c.future_handshake ? kSystemNow + c.handshake_age_units
                                                    : kSystemNow - c.handshake_age_units;
      // Each case starts its own counters; the connected test takes them as the reference.
      module.tunnel.SetStatistics({c.tx, c.rx, handshake});
      EXPECT_EQ(module.Request("isConnected"), "");
      const TunnelDiagnostics record = module.Probe();
      EXPECT_TRUE(record.connected);
      EXPECT_EQ(record.connection_duration_ms, c.duration);
      EXPECT_EQ(record.handshake_age_ms, c.age);
      EXPECT_EQ(record.bytes_sent, c.sent);
      EXPECT_EQ(record.bytes_received, c.received);
    }
  });
}

}  // namespace
}  // namespace kivovpn::wireguard
