// The tunnel's health probe on scripted ends in virtual time: one miss forgiven, two misses lose
// the tunnel (kept protection or disconnected, a reconnect armed only when it may run), three
// failed questions leave it unconfirmed and report once, and a probe whose answer comes after the
// world moved on changes nothing.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/core/controller_texts.h"
#include "app/core/reconnect/tests/reconnect_test_support.h"

namespace kivovpn::app::testing {
namespace {

using A = ScriptedAnswer;
using std::chrono::milliseconds;

// Scripts what the tunnel answers to "isConnected" and moves virtual time one health period per
// step, then checks the counters, status, message and armed reconnect. The order is the same
// throughout: arrange a connected tunnel, start the health timer, script the answer, tick. Tests
// with one scenario use the fixture's rig, while those that loop over cases build a rig for each,
// so counters and call logs start fresh. A newly scripted answer holds for the following ticks
// until it is replaced.
constexpr VpnProtocol kWg = VpnProtocol::kWireGuard;
// Has to match the controller's health period. With a shorter step a tick could pass without a
// probe, and the counts below would no longer fit.
constexpr milliseconds kTick{4000};

class TunnelHealthTest : public ::testing::Test {
 protected:
  // Leaves the timer running but no probe made: the first question is asked only when a test
  // ticks.
  void SetUp() override {
    ArrangeConnected(rig_, kWg);
    rig_.peer.StartHealthTimer();
  }
  void Tick() { AdvanceSettled(rig_, kTick); }
  size_t Probes() const { return CallsOf(rig_.wireguard, "isConnected"); }
  AppController& controller() { return *rig_.controller; }

  ControllerTestRig rig_;
};

TEST_F(TunnelHealthTest, OneMissFollowedByAConnectedAnswerChangesNothing) {
  rig_.wireguard.Script("isConnected", A::Value(false));
  Tick();
  EXPECT_EQ(Probes(), 1u);
  EXPECT_EQ(rig_.peer.consecutive_misses(), 1);
  EXPECT_EQ(controller().vpn_status(), VpnStatus::kConnected);

  // A single connected answer takes the count from 1 back to 0, so a later miss is a first miss
  // again and not the second that loses the tunnel.
  rig_.wireguard.Script("isConnected", A::Value(true));
  Tick();
  EXPECT_EQ(rig_.peer.consecutive_misses(), 0);
  EXPECT_EQ(controller().vpn_status(), VpnStatus::kConnected);
  EXPECT_EQ(controller().active_protocol(), kWg);
  EXPECT_FALSE(controller().automaticReconnectScheduled());
  EXPECT_FALSE(controller().health_probe_running());
}

TEST_F(TunnelHealthTest, TwoMissesLoseTheTunnelAndArmAReconnectOnlyWhenItMayRun) {
  struct Case {
    const char* name;
    bool kill_switch_holds;
    bool automatic_reconnect;
    bool signed_in;
    VpnStatus status;
    const char* message;
    bool reconnects;
  };
  // The columns hold two independent choices. Whether the kill switch holds decides between
  // blocked and disconnected and picks the message; a reconnect needs both the setting and a
  // signed-in user. So "reconnect off" ends blocked with nothing armed, and "no kill switch" ends
  // disconnected with a reconnect on its way.
  const Case cases[] = {
      {"kill switch", true, true, true, VpnStatus::kBlocked, kConnectionInterruptedKillSwitchText,
       true},
      {"no kill switch", false, true, true, VpnStatus::kDisconnected, kTunnelLostText, true},
      {"reconnect off", true, false, true, VpnStatus::kBlocked,
       kConnectionInterruptedKillSwitchText, false},
      {"reconnect off, no protection", false, false, true, VpnStatus::kDisconnected,
       kTunnelLostText, false},
      {"signed out", false, true, false, VpnStatus::kDisconnected, kTunnelLostText, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ControllerTestRig rig;
    ArrangeConnected(rig, kWg);
    rig.peer.SetAutomaticReconnect(c.automatic_reconnect);
    // ArrangeConnected has signed the user in, so the profile can be removed only after it.
    if (!c.signed_in) rig.peer.SetProfile(std::nullopt);
    if (c.kill_switch_holds) HoldProtection(rig, kWg, /*kill_switch=*/true);
    rig.wireguard.Script("isConnected", A::Value(false));
    rig.wireguard.Script("reconnect", A::Value(true));
    rig.peer.SetLastConnectedLocation(kWg, "fr-par");
    rig.peer.StartHealthTimer();

    // The first miss, at 4000 ms, leaves the status alone; the second, at 8000 ms, loses the
    // tunnel.
    AdvanceSettled(rig, kTick);
    EXPECT_EQ(rig.controller->vpn_status(), VpnStatus::kConnected);
    AdvanceSettled(rig, kTick);
    EXPECT_EQ(rig.controller->vpn_status(), c.status);
    EXPECT_EQ(rig.controller->message(), std::optional<std::string>(c.message));
    EXPECT_EQ(rig.controller->active_protocol(), std::nullopt);
    EXPECT_EQ(rig.controller->retained_protection_protocol(),
              c.kill_switch_holds ? std::optional(kWg) : std::nullopt);
    EXPECT_EQ(rig.controller->automaticReconnectScheduled(), c.reconnects);
    EXPECT_EQ(rig.peer.reconnect_protocol(), c.reconnects ? std::optional(kWg) : std::nullopt);

    // The reconnect comes 3 s after the loss, never earlier.
    AdvanceSettled(rig, milliseconds(2999));
    EXPECT_EQ(CallsOf(rig.wireguard, "reconnect"), 0u);
    // The loss was at 8000 ms, so the reconnect is due at 11000 ms and the next probe at 12000 ms.
    // The answer has to be true by then, or fresh misses would lose the rebuilt tunnel again
    // during the long wait below.
    rig.wireguard.Script("isConnected", A::Value(true));
    AdvanceSettled(rig, milliseconds(1));
    EXPECT_EQ(CallsOf(rig.wireguard, "reconnect"), c.reconnects ? 1u : 0u);
    if (c.reconnects) {
      EXPECT_EQ(rig.controller->vpn_status(), VpnStatus::kConnected);
      EXPECT_EQ(rig.controller->automaticReconnectAttempts(), 0);
    }
    // Reported, never reconnected: later ticks leave it so.
    AdvanceSettled(rig, milliseconds(60000));
    EXPECT_EQ(CallsOf(rig.wireguard, "reconnect"), c.reconnects ? 1u : 0u);
  }
}

// An error, an unimplemented method and no answer at all must count alike: none of them says that
// the tunnel is down, so none may be taken for a miss.
TEST_F(TunnelHealthTest, ThreeFailedProbesLeaveTheTunnelUnconfirmedAndReportItOnce) {
  const std::vector<A> failures = {A::Error("broker_unavailable", "No broker."),
                                   A::NotImplemented(), A::None()};
  for (const A& failure : failures) {
    ControllerTestRig rig;
    ArrangeConnected(rig, kWg);
    std::vector<std::string> reported;
    // Keeps code, operation and stage as one string, so a single comparison checks both the
    // content and the number of reports.
    rig.controller->SetDiagnosticFailureSink(
        [&](const std::string& code, const std::string& operation, const std::string& stage,
            std::optional<int64_t>) { reported.push_back(code + " " + operation + " " + stage); });
    rig.peer.StartHealthTimer();
    rig.wireguard.Script("isConnected", failure);

    // Two errors stay one below the threshold of three: the count is 2, the status is untouched
    // and nothing is reported.
    AdvanceSettled(rig, kTick);
    AdvanceSettled(rig, kTick);
    EXPECT_EQ(rig.controller->vpn_status(), VpnStatus::kConnected);
    EXPECT_EQ(rig.peer.consecutive_probe_errors(), 2);
    EXPECT_TRUE(reported.empty());

    AdvanceSettled(rig, kTick);
    EXPECT_EQ(rig.controller->vpn_status(), VpnStatus::kError);
    EXPECT_EQ(rig.controller->message(),
              std::optional<std::string>(kTunnelUnconfirmedByHealthCheckText));
    EXPECT_TRUE(rig.controller->tunnel_state_unconfirmed());
    EXPECT_TRUE(rig.controller->RequiresExplicitDisconnect());
    EXPECT_EQ(reported, std::vector<std::string>{"runtime_status_unavailable probe network_check"});

    // The fourth error takes the count past the threshold, so the state stays unconfirmed but no
    // second report is made. No reconnect is armed either, since the tunnel may still be up.
    AdvanceSettled(rig, kTick);
    EXPECT_EQ(reported.size(), 1u);
    EXPECT_EQ(rig.controller->vpn_status(), VpnStatus::kError);
    EXPECT_FALSE(rig.controller->automaticReconnectScheduled());

    // One connected answer is enough to leave the unconfirmed state; it clears the message, both
    // flags and the error count.
    rig.wireguard.Script("isConnected", A::Value(true));
    AdvanceSettled(rig, kTick);
    EXPECT_EQ(rig.controller->vpn_status(), VpnStatus::kConnected);
    EXPECT_EQ(rig.controller->message(), std::nullopt);
    EXPECT_FALSE(rig.controller->tunnel_state_unconfirmed());
    EXPECT_FALSE(rig.peer.unconfirmed_by_health_check());
    EXPECT_EQ(rig.peer.consecutive_probe_errors(), 0);
  }
}

// An unconfirmed tunnel is still probed although its status is an error. Three errors count as no
// misses at all, so two further ticks answering false are needed before it is lost.
TEST_F(TunnelHealthTest, AnUnconfirmedTunnelFoundDownIsLost) {
  rig_.wireguard.Script("isConnected", A::Error("broker_unavailable", "No broker."));
  for (int tick = 0; tick < 3; ++tick) Tick();
  ASSERT_EQ(controller().vpn_status(), VpnStatus::kError);
  rig_.wireguard.Script("isConnected", A::Value(false));
  Tick();
  Tick();
  EXPECT_EQ(controller().vpn_status(), VpnStatus::kDisconnected);
  EXPECT_EQ(controller().message(), std::optional<std::string>(kTunnelLostText));
  EXPECT_FALSE(controller().tunnel_state_unconfirmed());
  EXPECT_TRUE(controller().automaticReconnectScheduled());
}

TEST_F(TunnelHealthTest, NoProbeWhileBusyOrWithoutAConnectedTunnel) {
  // A pending save makes the controller busy, and a busy controller skips the tick without asking
  // the tunnel.
  rig_.peer.SetPendingSaves(0, 1);
  Tick();
  EXPECT_EQ(Probes(), 0u);
  rig_.peer.SetPendingSaves(0, 0);
  rig_.peer.SetStatus(VpnStatus::kDisconnected);
  rig_.peer.SetActiveProtocol(std::nullopt);
  Tick();
  EXPECT_EQ(Probes(), 0u);
  // The timer was never restarted, so this probe shows that the two earlier ticks were skipped and
  // the timer kept running.
  rig_.peer.SetStatus(VpnStatus::kConnected);
  rig_.peer.SetActiveProtocol(kWg);
  Tick();
  EXPECT_EQ(Probes(), 1u);
}

TEST_F(TunnelHealthTest, AnAnswerAfterTheWorldMovedOnChangesNothing) {
  struct Case {
    const char* name;
    std::function<void(ControllerTestRig&)> move_on;
  };
  // Each case breaks a different check made after the answer arrives. "New generation" sets the
  // status it already has, so only the generation differs.
  const Case cases[] = {
      {"busy", [](ControllerTestRig& rig) { rig.peer.SetPendingSaves(1, 0); }},
      {"new generation", [](ControllerTestRig& rig) { rig.peer.SetStatus(VpnStatus::kConnected); }},
      {"other protocol",
       [](ControllerTestRig& rig) { rig.peer.SetActiveProtocol(VpnProtocol::kOpenVpn); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ControllerTestRig rig;
    ArrangeConnected(rig, kWg);
    rig.peer.StartHealthTimer();
    rig.wireguard.Script("isConnected", A::Value(false));
    // Records a first miss beforehand. If the late answer were counted, it would be the second one
    // and the tunnel would be lost.
    AdvanceSettled(rig, kTick);
    ASSERT_EQ(rig.peer.consecutive_misses(), 1);

    rig.wireguard.Script("isConnected", A::Late());
    // Advances without settling and then waits for the held call itself, because this probe cannot
    // finish until the test answers it.
    rig.timers.Advance(kTick);
    ASSERT_TRUE(TurnLoopUntil([&] { return rig.wireguard.HeldCount() == 1; }));
    EXPECT_TRUE(rig.controller->health_probe_running());
    // Only one probe at a time: the next tick asks nothing while this one waits.
    rig.timers.Advance(kTick);
    SettleLoop();
    EXPECT_EQ(rig.wireguard.HeldCount(), 1u);

    // The change has to come while the question is open; only then is the false answer delivered
    // to a state it no longer describes.
    c.move_on(rig);
    rig.wireguard.TakeHeld("isConnected")->Success(codec::TypedValue(false));
    SettleLoop();
    EXPECT_FALSE(rig.controller->health_probe_running());
    // A stale answer does not just go uncounted: the earlier miss is dropped as well, from 1 to 0.
    EXPECT_EQ(rig.peer.consecutive_misses(), 0);
    EXPECT_EQ(rig.controller->vpn_status(), VpnStatus::kConnected);
    EXPECT_EQ(CallsOf(rig.wireguard, "networkProtectionStatus"), 0u);
    EXPECT_FALSE(rig.controller->automaticReconnectScheduled());
    rig.peer.SetPendingSaves(0, 0);
  }
}

TEST_F(TunnelHealthTest, ARuntimeHeldByAnotherSessionIsOnlyReadAgain) {
  rig_.wireguard.Script(
      "networkProtectionStatus",
      A::Value(ProtectionStatusValue(true, true, /*owned_by_another_user=*/true)));
  // The stored status makes the first tick already see a foreign owner, and the scripted status
  // above gives the same owner on later reads, so all three ticks take the observing path.
  rig_.peer.SetLastProtectionStatus(
      kWg,
      NetworkProtectionStatus{.active = true, .kill_switch = true, .owned_by_another_user = true});
  // For a tunnel of this user's own, the second of these three false answers would already be a
  // loss.
  rig_.wireguard.Script("isConnected", A::Value(false));
  for (int tick = 0; tick < 3; ++tick) Tick();
  // Each tick is one observing load of both tunnels, never a loss or a reconnect.
  EXPECT_EQ(CallsOf(rig_.wireguard, "isConnected"), 3u);
  // The ordinary probe asks about the active protocol, which is WireGuard here, so calls on the
  // OpenVPN end show that the observing load ran instead.
  EXPECT_EQ(CallsOf(rig_.openvpn, "isConnected"), 3u);
  EXPECT_EQ(CallsOf(rig_.wireguard, "reconnect"), 0u);
  EXPECT_FALSE(controller().automaticReconnectScheduled());
  EXPECT_FALSE(controller().health_probe_running());
  EXPECT_EQ(controller().message(), std::optional<std::string>(kRuntimeOwnedByAnotherUserText));
}

}  // namespace
}  // namespace kivovpn::app::testing
