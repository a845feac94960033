// The diagnostics snapshot on real parts: through the installed service's broker socket (pending,
// then the full map once, then pending again), and beside a real OpenVPN connect that holds the
// engine for its whole wait, which no answer and no collection waits for.
//
// The connect runs in-process: the serving loop answers one client at a time, so a second
// connection to the service would only be taken once the connect's own request was answered.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "windows/runner/common/codec/typed_value.h"
#include "windows/runner/common/openvpn_identity/testing/test_user_store.h"
#include "windows/runner/ovpn/testing/lab_tun_setup.h"
#include "windows/runner/ovpn/testing/openvpn_test_server.h"
#include "windows/runner/platform/core/testing/test_prerequisite.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/network/filter_engine.h"
#include "windows/runner/platform/network/testing/namespace_thread.h"
#include "windows/runner/platform/network/testing/network_lab.h"
#include "windows/runner/service/host/tests/service_in_namespace.h"
#include "windows/runner/service/openvpn/openvpn_engine.h"
#include "windows/runner/service/openvpn/testing/lab_engine_connect.h"
#include "windows/runner/service/protection/testing/network_protection_lab.h"
#include "windows/runner/service/snapshot/snapshot_service.h"
#include "windows/runner/service/snapshot/testing/snapshot_service_testing.h"

namespace kivovpn::snapshot {
namespace {

using namespace std::chrono_literals;
using codec::TypedValue;
using codec::TypedValueMap;

const TypedValue* Entry(const TypedValueMap& map, std::string_view key) {
  const auto found = map.find(key);
  return found == map.end() ? nullptr : &found->second;
}

bool IsPending(const TypedValueMap& reply) {
  const TypedValue* runtime = Entry(reply, "runtime");
  const TypedValue* pending =
      runtime && runtime->AsMap() ? Entry(*runtime->AsMap(), "collection_pending") : nullptr;
  return pending && pending->AsBool() == true;
}

TEST(SnapshotServiceNetns, ThroughTheBrokerSocketPendingThenTheMapOnceThenPending) {
  std::string reason;
  const std::unique_ptr<platform::NetworkLab> lab = platform::NetworkLab::Create(reason);
  if (!lab) return platform::MissingPrerequisite(reason);
  host::testing::ServiceInNamespace service(lab->client());
  ASSERT_TRUE(service.Install());

  const TypedValue first = service.Ask("diagnostics.collectSnapshot");
  ASSERT_TRUE(first.AsMap());
  EXPECT_TRUE(IsPending(*first.AsMap()));

  // The worker's collection takes moments; until it is done every answer is pending.
  std::optional<TypedValueMap> served;
  for (int poll = 0; poll < 100 && !served; ++poll) {
    std::this_thread::sleep_for(50ms);
    const TypedValue reply = service.Ask("diagnostics.collectSnapshot");
    ASSERT_TRUE(reply.AsMap());
    if (!IsPending(*reply.AsMap())) served = *reply.AsMap();
  }
  ASSERT_TRUE(served) << "no snapshot served";
  const TypedValue* checks = Entry(*served, "checks");
  ASSERT_TRUE(checks && checks->AsList() && !checks->AsList()->empty());
  for (const TypedValue& check : *checks->AsList()) {
    ASSERT_TRUE(check.AsMap());
    const TypedValue* age = Entry(*check.AsMap(), "age_ms");
    ASSERT_TRUE(age && age->IsInt64()) << ::testing::PrintToString(check);
    EXPECT_GE(*age->AsInt64(), 0);
    EXPECT_LE(*age->AsInt64(), static_cast<int64_t>(kSnapshotFreshnessMs));
  }
  const TypedValue* runtime = Entry(*served, "runtime");
  ASSERT_TRUE(runtime && runtime->AsMap());
  EXPECT_EQ(*Entry(*runtime->AsMap(), "presence"), TypedValue("present"));

  const TypedValue again = service.Ask("diagnostics.collectSnapshot");
  ASSERT_TRUE(again.AsMap());
  EXPECT_TRUE(IsPending(*again.AsMap()));
}

constexpr uint32_t kTestUid = 4247;
constexpr char kCallerSid[] = "S-1-22-1-4247";

struct FixedCaller final : dispatch::CallerAccountSource {
  std::string GetCallerAccount() override { return kCallerSid; }
};

// The real protection and OpenVPN engine; no WireGuard module and no driver in this run.
class EngineSources final : public SnapshotSources {
 public:
  EngineSources(protection::NetworkProtection& protection, openvpn::OpenVpnEngine& engine)
      : protection_(protection), engine_(engine) {}

  protection::FilteringDiagnostics DescribeForDiagnostics() override {
    return protection_.DescribeForDiagnostics();
  }
  bool IsSnapshotCurrent(const protection::FilteringDiagnostics& description) override {
    return protection_.IsSnapshotCurrent(description);
  }
  void ProbeWireGuardForDiagnostics(TunnelDiagnostics& out, std::string_view,
                                    wireguard::NetworkChecks) override {
    out = TunnelDiagnostics::Init();
  }
  bool IsWireGuardProbeCurrent(std::string_view, const TunnelDiagnostics&) override {
    return true;
  }
  void ProbeOpenVpnForDiagnostics(TunnelDiagnostics& out, std::string_view caller_sid,
                                  openvpn::OpenVpnProbeDepth depth) override {
    engine_.ProbeOpenVpnForDiagnostics(out, caller_sid, depth);
    probes_.fetch_add(1);
  }
  bool IsOpenVpnProbeCurrent(std::string_view caller_sid,
                             const TunnelDiagnostics& record) override {
    return engine_.IsOpenVpnProbeCurrent(caller_sid, record);
  }
  network::DcoDriverStatus QueryDcoDriverStatus() override { return {}; }

  int probes() const { return probes_.load(); }

 private:
  protection::NetworkProtection& protection_;
  openvpn::OpenVpnEngine& engine_;
  std::atomic<int> probes_{0};
};

// The server's namespace drops the client's datagrams, so the connect waits out its 25 seconds
// on a clock that only the test moves, holding the engine all the while.
TEST(SnapshotServiceNetns, NeverWaitsForAnOpenVpnConnectThatHoldsTheEngine) {
  std::string reason;
  const std::unique_ptr<platform::NetworkLab> lab = platform::NetworkLab::Create(reason);
  if (!lab) return platform::MissingPrerequisite(reason);
  const std::unique_ptr<ovpn::testing::OpenVpnTestServer> server =
      ovpn::testing::OpenVpnTestServer::Start(*lab, {}, reason);
  ASSERT_TRUE(server) << reason;
  ASSERT_TRUE(openvpn::testing::SilenceLabServer(lab->server()));

  openvpn::testing::TestUserStore user(kTestUid);
  ASSERT_TRUE(user.root.MakeUserHome(kTestUid));
  ASSERT_TRUE(openvpn::testing::SaveLabEngineIdentity(user.store, *server,
                                                      openvpn::OpenVpnIdentitySlot::kCurrent,
                                                      "acct-1"));
  openvpn::OpenVpnImportRequest request;
  openvpn::testing::FillLabEngineRequest(*server, request);
  const native_diagnostics::NativeDiagnostics diagnostics{
      user.root.paths(), native_diagnostics::SystemUtcClock(),
      native_diagnostics::CallerPolicy::kOwnUserWhenNoCaller};
  FixedCaller caller;

  ASSERT_TRUE(platform::RunInNamespaceThread(lab->client(), [&] {
    const platform::CallerTokenScope as_user{platform::CallerToken::FromUid(kTestUid)};
    protection::NetworkProtection protection(
        protection::LabEnvironment(service::ProcessMode::kBroker));
    ASSERT_TRUE(protection.BindOwner(kCallerSid));
    openvpn::OpenVpnEngine engine(openvpn::OpenVpnEngineEnvironment{
        user.clock,
        user.sleeper,
        protection,
        user.store,
        diagnostics,
        native_diagnostics::SystemUtcClock(),
        caller,
        [] { return true; },
        [] { return false; },
        [&] { return std::make_unique<ovpn::testing::LabTunSetup>(lab->client()); },
        platform::kFilterPermitMark,
        {}});
    EngineSources sources(protection, engine);
    SnapshotService snapshot(sources, user.clock);
    testing::SnapshotServiceTesting worker(snapshot);

    std::future<bool> connect = std::async(std::launch::async, [&] {
      const platform::CallerTokenScope connect_as_user{platform::CallerToken::FromUid(kTestUid)};
      return engine.Connect(request);
    });
    // Once another entry of the engine waits, the connect holds the engine mutex (an entry that
    // came first answers at once, and is asked again).
    std::future<bool> idle;
    bool held = false;
    for (int attempt = 0; attempt < 50 && !held; ++attempt) {
      if (connect.wait_for(0s) == std::future_status::ready) break;
      idle = std::async(std::launch::async, [&] { return engine.IsIdle(); });
      held = idle.wait_for(200ms) == std::future_status::timeout;
    }

    // Two rounds of ask, collect, ask, each while the connect still holds the engine. Nothing
    // here may leave early: the connect only ends once the clock below moves on.
    const auto rounds = [&] {
      for (int round = 0; round < 2; ++round) {
        std::optional<TypedValueMap> reply =
            snapshot.CollectSnapshotRequest(kCallerSid, true, false);
        ASSERT_TRUE(reply);
        EXPECT_TRUE(IsPending(*reply));
        ASSERT_TRUE(worker.WaitUntilSettled(10s)) << "the collection waited for the engine";
        // Taken while the engine was held: no OpenVPN part, which is current, so it is served.
        reply = snapshot.CollectSnapshotRequest(kCallerSid, true, false);
        ASSERT_TRUE(reply);
        EXPECT_FALSE(IsPending(*reply));
        EXPECT_EQ(connect.wait_for(0s), std::future_status::timeout);
      }
      EXPECT_GE(sources.probes(), 2);
    };
    if (held) {
      rounds();
    } else {
      ADD_FAILURE() << "the connect did not hold the engine";
    }

    while (connect.wait_for(20ms) != std::future_status::ready) user.clock.Advance(500);
    EXPECT_FALSE(connect.get());
    EXPECT_TRUE(idle.get());
    snapshot.StopSnapshotService();
  }));
}

}  // namespace
}  // namespace kivovpn::snapshot
