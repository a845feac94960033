// Taking tunnels down on scripted channel ends in virtual time: what the explicit disconnect shows
// after a failed disconnect (every outcome of the four reads), the teardown of the other protocol
// when its protection cannot be read, the probes that confirm a failed disconnect, and the restore
// of a protection kept after a failed connect.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "app/core/controller_texts.h"
#include "app/core/tests/controller_test_rig.h"
#include "app/runtime/testing/recorded_trace.h"

namespace kivovpn::app::testing {
namespace {

using namespace std::chrono_literals;
using A = ScriptedAnswer;

// A null value stands for the success of a method that returns nothing, such as disconnect.
A Ok() { return A::Value(nullptr); }
A Up() { return A::Value(true); }
A Down() { return A::Value(false); }
A Protection(bool active, bool kill_switch, bool owned_by_another_user = false) {
  return A::Value(ProtectionStatusValue(active, kill_switch, owned_by_another_user));
}
// A read that fails, as opposed to one that answers false. The tests below depend on the
// difference: an unreadable state must not be taken for a tunnel or a protection that is off.
A Unreadable() { return A::Error("broker_unavailable", "The VPN service is unavailable."); }
A StopFailed() { return A::Error("tunnel_stop_failed", "The tunnel did not stop."); }

// The defaults describe a protocol with nothing up whose disconnect succeeds, so a case scripts
// just what is wrong and {} stands for a quiet side.
struct TunnelScript {
  A disconnect = Ok();
  A connected = Down();
  A status = Protection(false, false);
  A active = Down();
};

// Scripts all four methods at once, so calling it again on the same end replaces the whole earlier
// picture. The calls already recorded stay, which matters for tests that count over two commands.
void Arrange(ScriptedChannelEnd& end, const TunnelScript& script) {
  end.Script("disconnect", script.disconnect);
  end.Script("isConnected", script.connected);
  end.Script("networkProtectionStatus", script.status);
  end.Script("isNetworkProtectionActive", script.active);
}

constexpr auto kWireGuard = VpnProtocol::kWireGuard;
constexpr auto kOpenVpn = VpnProtocol::kOpenVpn;

// Spelled out here instead of taken from a shared constant, so a change in the wording shown to
// the user fails the driver restart cases.
constexpr char kDriverRestartText[] =
    "La mise à niveau du pilote OpenVPN nécessite un redémarrage de Windows. Redémarrez lorsque "
    "vous serez prêt.";

// Runs `task` to its end, moving virtual time through every wait between the probes.
void RunThroughProbes(ControllerTestRig& rig, QCoro::Task<> task) {
  Started started(std::move(task));
  // The bound keeps a task that does not end from hanging the test: 50 waits of 150 ms are 7.5 s
  // of virtual time, after which Finish decides. A failing ASSERT leaves this helper only; the
  // calling test goes on to its own expectations.
  for (int wait = 0; wait < 50 && !started.done(); ++wait) {
    // Time is moved only when a timer is waiting. Between two probes the task may still be busy
    // with channel answers, and an advance at that moment would wake nothing.
    ASSERT_TRUE(TurnLoopUntil([&] { return started.done() || rig.timers.PendingTimers() > 0; }));
    if (!started.done()) rig.timers.Advance(150ms);
  }
  ASSERT_TRUE(started.Finish());
}

// A tunnel shown connected over `protocol`, and the explicit disconnect's command begun.
VpnOperationId BeginDisconnect(ControllerTestRig& rig, std::optional<VpnProtocol> protocol) {
  // Force puts the controller in the connected state without a command, and Begin comes last so
  // that the returned id belongs to the disconnect. The location and the message are filled in so
  // that a test expecting them empty proves they were cleared.
  rig.peer.machine().Force(VpnStatus::kConnected);
  rig.peer.SetActiveProtocol(protocol);
  rig.peer.SetConnectedLocation("fr-par", 1767225600000000);
  rig.peer.SetMessage("an earlier message");
  return rig.peer.machine().Begin(VpnStatus::kDisconnecting);
}

// Counts since the rig was made; scripting a new answer does not reset it.
size_t CallsOf(const ScriptedChannelEnd& end, std::string_view method) {
  return end.ArgumentsOf(method).size();
}

TEST(TunnelDisconnect, AFailedDisconnectShowsWhatTheFourReadsTell) {
  // The two scripts are the input, the other fields what the controller must show afterwards. An
  // omitted active, retained or message means that it must be empty, which also checks that the
  // values from BeginDisconnect were dropped.
  struct Case {
    std::string name;
    TunnelScript wireguard;
    TunnelScript openvpn = {};
    VpnStatus status;
    std::optional<VpnProtocol> active = std::nullopt;
    std::optional<VpnProtocol> retained = std::nullopt;
    bool unconfirmed = false;
    std::optional<std::string> message = std::nullopt;
  };
  // A tunnel seen up leads to kConnected, with the unconfirmed flag added when both are up. With
  // no tunnel, the protection decides: a kill switch gives kBlocked, a protection without one
  // gives kError. When nothing can be read, the protocol set before the command stays active and
  // the state is marked unconfirmed. A runtime held by another user changes the text but not the
  // status.
  const Case cases[] = {
      // The probes cannot read the protection; the reconciliation's snapshot can.
      {.name = "all four reads false",
       .wireguard = {.disconnect = StopFailed(), .active = Unreadable()},
       .status = VpnStatus::kDisconnected},
      {.name = "WireGuard still up",
       .wireguard = {.disconnect = StopFailed(), .connected = Up()},
       .status = VpnStatus::kConnected,
       .active = kWireGuard,
       .message = kTunnelStillActiveText},
      {.name = "both tunnels up",
       .wireguard = {.disconnect = StopFailed(), .connected = Up()},
       .openvpn = {.connected = Up()},
       .status = VpnStatus::kConnected,
       .active = kWireGuard,
       .unconfirmed = true,
       .message = kTunnelStillActiveText},
      {.name = "no tunnel, the kill switch holding",
       .wireguard = {.disconnect = StopFailed(), .status = Protection(true, true), .active = Up()},
       .status = VpnStatus::kBlocked,
       .retained = kWireGuard,
       .message = kKillSwitchStillBlockingText},
      {.name = "no tunnel, a protection without kill switch",
       .wireguard = {.disconnect = StopFailed(), .status = Protection(true, false), .active = Up()},
       .status = VpnStatus::kError,
       .retained = kWireGuard,
       .message = kPartialProtectionText},
      {.name = "nothing readable",
       .wireguard = {.disconnect = StopFailed(),
                     .connected = Unreadable(),
                     .status = Unreadable(),
                     .active = Unreadable()},
       .openvpn = {.connected = Unreadable(), .status = Unreadable(), .active = Unreadable()},
       .status = VpnStatus::kError,
       .active = kWireGuard,
       .unconfirmed = true,
       .message = kDisconnectUnconfirmedText},
      {.name = "the runtime held by another user",
       .wireguard = {.disconnect = StopFailed(),
                     .status = Protection(true, true, true),
                     .active = Up()},
       .status = VpnStatus::kBlocked,
       .retained = kWireGuard,
       .message = kRuntimeOwnedByAnotherUserText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ControllerTestRig rig;
    Arrange(rig.wireguard, c.wireguard);
    Arrange(rig.openvpn, c.openvpn);
    const VpnOperationId operation = BeginDisconnect(rig, kWireGuard);

    RunThroughProbes(rig, rig.peer.DisconnectBranch(operation));

    const AppController& controller = *rig.controller;
    EXPECT_EQ(controller.vpn_status(), c.status);
    EXPECT_EQ(controller.active_protocol(), c.active);
    EXPECT_EQ(controller.retained_protection_protocol(), c.retained);
    EXPECT_EQ(controller.tunnel_state_unconfirmed(), c.unconfirmed);
    EXPECT_EQ(controller.message(), c.message);
    // Blocked and error states count too: a further disconnect is asked for unless this one really
    // ended in kDisconnected.
    EXPECT_EQ(controller.RequiresExplicitDisconnect(), c.status != VpnStatus::kDisconnected);
    // Eight probes, then the reconciliation's own read; OpenVPN was never asked to stop.
    EXPECT_EQ(CallsOf(rig.wireguard, "isConnected"), 9u);
    // Zero even in the case with both tunnels up. This command deals with WireGuard alone, and the
    // unconfirmed flag it leaves is what widens the next one.
    EXPECT_EQ(CallsOf(rig.openvpn, "disconnect"), 0u);
  }
}

TEST(TunnelDisconnect, AfterBothTunnelsWereSeenUpTheNextDisconnectTakesBoth) {
  ControllerTestRig rig;
  Arrange(rig.wireguard, {.disconnect = StopFailed(), .connected = Up()});
  Arrange(rig.openvpn, {.connected = Up()});
  const VpnOperationId first = BeginDisconnect(rig, kWireGuard);
  RunThroughProbes(rig, rig.peer.DisconnectBranch(first));
  // The first command must be over before the second begins, so that the second starts from the
  // state it left behind: WireGuard active and the unconfirmed flag set.
  rig.peer.machine().Finish(first);
  // Without the flag the second command would have no reason to include OpenVPN, so the rest of
  // the test would mean nothing.
  ASSERT_TRUE(rig.controller->tunnel_state_unconfirmed());
  ASSERT_EQ(CallsOf(rig.openvpn, "disconnect"), 0u);

  // Both sides now report nothing up and stop when asked. The protection reads alone would
  // therefore not bring OpenVPN into the second command.
  Arrange(rig.wireguard, {});
  Arrange(rig.openvpn, {});
  const VpnOperationId second = rig.peer.machine().Begin(VpnStatus::kDisconnecting);
  RunThroughProbes(rig, rig.peer.DisconnectBranch(second));
  // Two in all: the failed call of the first command and the successful one of the second. OpenVPN
  // has one, from the second command.
  EXPECT_EQ(CallsOf(rig.wireguard, "disconnect"), 2u);
  EXPECT_EQ(CallsOf(rig.openvpn, "disconnect"), 1u);
  EXPECT_EQ(rig.controller->vpn_status(), VpnStatus::kDisconnected);
  EXPECT_FALSE(rig.controller->tunnel_state_unconfirmed());
  EXPECT_EQ(rig.controller->message(), std::nullopt);
}

TEST(TunnelDisconnect, WhileUnconfirmedAFailureOfOneProtocolStillTakesTheOtherDown) {
  ControllerTestRig rig;
  // This flag is what brings WireGuard into a command begun for OpenVPN. WireGuard's protection
  // reads as off, and a protection that is surely off would otherwise leave it out.
  rig.peer.SetTunnelStateUnconfirmed(true);
  Arrange(rig.wireguard, {.disconnect = StopFailed(), .connected = Up()});
  const VpnOperationId operation = BeginDisconnect(rig, kOpenVpn);
  RunThroughProbes(rig, rig.peer.DisconnectBranch(operation));
  EXPECT_EQ(CallsOf(rig.wireguard, "disconnect"), 1u);
  EXPECT_EQ(CallsOf(rig.openvpn, "disconnect"), 1u);
  // WireGuard's failure is the one told: its tunnel is still up.
  EXPECT_EQ(rig.controller->vpn_status(), VpnStatus::kConnected);
  // The active protocol moves from OpenVPN, set when the command began, to the one that is really
  // still up.
  EXPECT_EQ(rig.controller->active_protocol(), kWireGuard);
  EXPECT_EQ(rig.controller->message(), kTunnelStillActiveText);
}

TEST(TunnelDisconnect, TheOtherProtocolIsTakenDownUnlessItsProtectionIsSurelyOff) {
  const struct {
    const char* name;
    A openvpn_protection;
    // An unreadable protection may still be on, so it costs one extra disconnect; a clear false
    // costs none.
    size_t openvpn_disconnects;
  } cases[] = {
      {"OpenVPN's protection unreadable", Unreadable(), 1},
      {"OpenVPN's protection off", Down(), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ControllerTestRig rig;
    rig.openvpn.Script("isNetworkProtectionActive", c.openvpn_protection);
    const VpnOperationId operation = BeginDisconnect(rig, kWireGuard);
    RunThroughProbes(rig, rig.peer.DisconnectBranch(operation));
    EXPECT_EQ(CallsOf(rig.wireguard, "disconnect"), 1u);
    EXPECT_EQ(CallsOf(rig.openvpn, "disconnect"), c.openvpn_disconnects);
    // Same end in both cases: the failed read leads to one more teardown, not to an error or a
    // message for the user.
    EXPECT_EQ(rig.controller->vpn_status(), VpnStatus::kDisconnected);
    EXPECT_EQ(rig.controller->active_protocol(), std::nullopt);
    EXPECT_EQ(rig.peer.connected_location_id(), std::nullopt);
    EXPECT_EQ(rig.controller->message(), std::nullopt);
  }
}

TEST(TunnelDisconnect, AFailedAnswerWithBothDownAtTheThirdProbeEndsNormally) {
  RecordedTrace trace;
  ControllerTestRig rig;
  Arrange(rig.wireguard, {.disconnect = StopFailed(), .connected = Unreadable()});
  const VpnOperationId operation = BeginDisconnect(rig, kWireGuard);
  // Driven by hand instead of with RunThroughProbes, because WireGuard's answer has to change
  // between two particular probes.
  Started branch(rig.peer.DisconnectBranch(operation));

  // A pending timer means that a probe is over and the next one is being waited for, so the reads
  // made so far equal the round number. In round 2 the answer becomes false before time moves on,
  // so probes 1 and 2 fail to read and probe 3 sees the tunnel down.
  for (size_t probe = 1; probe <= 2; ++probe) {
    ASSERT_TRUE(TurnLoopUntil([&] { return rig.timers.PendingTimers() > 0; }));
    ASSERT_EQ(CallsOf(rig.wireguard, "isConnected"), probe);
    if (probe == 2) rig.wireguard.Script("isConnected", Down());
    rig.timers.Advance(150ms);
  }
  ASSERT_TRUE(branch.Finish());

  // Three reads in all, against nine when the failure stands: the probing stops at the first clear
  // answer and the reconciliation's read does not follow.
  EXPECT_EQ(CallsOf(rig.wireguard, "isConnected"), 3u);
  EXPECT_EQ(rig.controller->vpn_status(), VpnStatus::kDisconnected);
  EXPECT_EQ(rig.controller->message(), std::nullopt);
  // Other sources write to the same trace, so only WireGuard's events are kept. The exact list
  // then also proves that no failure event was recorded for a disconnect that recovered.
  std::vector<std::string> wireguard_events;
  for (const std::string& event : trace.events()) {
    if (event.starts_with("wireguard ")) wireguard_events.push_back(event);
  }
  EXPECT_EQ(wireguard_events, (std::vector<std::string>{"wireguard disconnect_started -",
                                                        "wireguard disconnect_state_recovered -"}));
}

TEST(TunnelDisconnect, AnUnconfirmedOpenVpnCleanupAsksForAnotherDisconnect) {
  const struct {
    const char* name;
    bool owned_by_another_user;
    std::string message;
  } cases[] = {
      {"this session", false,
       "Le nettoyage du tunnel OpenVPN n’a pas pu être confirmé. Réessayez la déconnexion."},
      {"the runtime held by another user", true, kRuntimeOwnedByAnotherUserText},
  };
  // The protection is on with its kill switch in both rows, so the status stays kBlocked and
  // OpenVPN is retained. Ownership by another user changes nothing but the text, because trying
  // again from this session is not the advice to give then.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordedTrace trace;
    ControllerTestRig rig;
    Arrange(rig.openvpn, {.disconnect = A::Error("openvpn_cleanup_failed", "Cleanup failed."),
                          .status = Protection(true, true, c.owned_by_another_user),
                          .active = Up()});
    const VpnOperationId operation = BeginDisconnect(rig, kOpenVpn);
    RunThroughProbes(rig, rig.peer.DisconnectBranch(operation));
    EXPECT_EQ(rig.controller->vpn_status(), VpnStatus::kBlocked);
    EXPECT_EQ(rig.controller->retained_protection_protocol(), kOpenVpn);
    EXPECT_EQ(rig.controller->message(), c.message);
    // The trace keeps the native error code in both rows, even where the user reads the text about
    // the other owner.
    const auto& events = trace.events();
    EXPECT_NE(
        std::find(events.begin(), events.end(), "openvpn disconnect_failed openvpn_cleanup_failed"),
        events.end());
  }
}

TEST(RetainedProtection, AFailedConnectShowsTheProtectionStillInForce) {
  // The expected status and message default to the values set before the call. The case with
  // nothing kept thus checks that the restore returns false and leaves both as they were.
  struct Case {
    std::string name;
    TunnelScript wireguard = {};
    TunnelScript openvpn = {};
    std::optional<std::string> failure_code = std::nullopt;
    // Records the failure under the id after this command's own. A pending failure counts only for
    // the operation it belongs to, so its code must not choose the text here.
    bool failure_of_another_operation = false;
    std::optional<std::string> given_message = std::nullopt;
    // Expected.
    bool restored = true;
    VpnStatus status = VpnStatus::kPreparing;
    std::optional<VpnProtocol> retained = std::nullopt;
    std::optional<std::string> message = "an earlier message";
  };
  // The kill switch decides between kBlocked and kError; the failure code decides the text. The
  // caller's text replaces the general kill switch text but not the one for a partial protection.
  // With the status unreadable and the protection active, the kill switch is unknown, so the case
  // expects kError. The driver restart text is the same whether the kill switch is on or off,
  // while ownership by another user outranks the endpoint text.
  const Case cases[] = {
      {.name = "nothing kept: left to the caller", .restored = false},
      {.name = "the kill switch holding",
       .wireguard = {.status = Protection(true, true)},
       .status = VpnStatus::kBlocked,
       .retained = kWireGuard,
       .message = kConnectFailedKillSwitchText},
      {.name = "the kill switch holding, the caller's text",
       .wireguard = {.status = Protection(true, true)},
       .given_message = "the caller's text",
       .status = VpnStatus::kBlocked,
       .retained = kWireGuard,
       .message = "the caller's text"},
      {.name = "a partial protection",
       .openvpn = {.status = Protection(true, false)},
       .given_message = "the caller's text",
       .status = VpnStatus::kError,
       .retained = kOpenVpn,
       .message = kPartialProtectionText},
      {.name = "endpoint unresolved, kill switch on",
       .wireguard = {.status = Protection(true, true)},
       .failure_code = "endpoint_resolution_failed",
       .status = VpnStatus::kBlocked,
       .retained = kWireGuard,
       .message = kEndpointResolutionKillSwitchText},
      {.name = "endpoint unresolved, kill switch off",
       .wireguard = {.status = Protection(true, false)},
       .failure_code = "endpoint_resolution_failed",
       .status = VpnStatus::kError,
       .retained = kWireGuard,
       .message = kEndpointResolutionPartialText},
      {.name = "endpoint unresolved, the protection's state unreadable",
       .wireguard = {.status = Unreadable(), .active = Up()},
       .failure_code = "endpoint_resolution_failed",
       .status = VpnStatus::kError,
       .retained = kWireGuard,
       .message = kEndpointResolutionUnconfirmedText},
      {.name = "endpoint unresolved for another command",
       .wireguard = {.status = Protection(true, true)},
       .failure_code = "endpoint_resolution_failed",
       .failure_of_another_operation = true,
       .status = VpnStatus::kBlocked,
       .retained = kWireGuard,
       .message = kConnectFailedKillSwitchText},
      {.name = "endpoint unresolved, the runtime held by another user",
       .wireguard = {.status = Protection(true, true, true)},
       .failure_code = "endpoint_resolution_failed",
       .status = VpnStatus::kBlocked,
       .retained = kWireGuard,
       .message = kRuntimeOwnedByAnotherUserText},
      {.name = "OpenVPN driver restart, kill switch on",
       .openvpn = {.status = Protection(true, true)},
       .failure_code = "openvpn_driver_restart_required",
       .status = VpnStatus::kBlocked,
       .retained = kOpenVpn,
       .message = kDriverRestartText},
      {.name = "OpenVPN driver restart, kill switch off",
       .openvpn = {.status = Protection(true, false)},
       .failure_code = "openvpn_driver_restart_required",
       .status = VpnStatus::kError,
       .retained = kOpenVpn,
       .message = kDriverRestartText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ControllerTestRig rig;
    Arrange(rig.wireguard, c.wireguard);
    Arrange(rig.openvpn, c.openvpn);
    rig.peer.SetMessage("an earlier message");
    const VpnOperationId operation = rig.peer.machine().Begin(VpnStatus::kPreparing);
    // WireGuard is active in the OpenVPN cases as well, so a retained kOpenVpn must come from the
    // protection reads and not from the protocol being connected.
    rig.peer.SetActiveProtocol(kWireGuard);
    if (c.failure_code) {
      rig.peer.SetPendingNativeFailure(*c.failure_code,
                                       operation + (c.failure_of_another_operation ? 1 : 0));
    }

    // The empty first argument sets no expected generation, so the operation id alone ties this
    // restore to the command.
    const bool restored = RunTask(
        rig.peer.RestoreRetainedNetworkProtection(std::nullopt, c.given_message, operation));

    EXPECT_EQ(restored, c.restored);
    EXPECT_EQ(rig.controller->vpn_status(), c.status);
    EXPECT_EQ(rig.controller->retained_protection_protocol(), c.retained);
    EXPECT_EQ(rig.controller->message(), c.message);
    // Checked only after a restore. When nothing was kept, cleaning up is left to the caller.
    if (c.restored) {
      EXPECT_EQ(rig.controller->active_protocol(), std::nullopt);
    }
  }
}

TEST(RetainedProtection, ARestoreThatIsNoLongerCurrentChangesNothing) {
  const struct {
    const char* name;
    bool stale_generation;
    bool with_operation;
  } cases[] = {
      {"a generation taken before the command began", true, true},
      {"no operation while a command runs", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ControllerTestRig rig;
    // A kill switch is in force, so a restore taken as current would show kBlocked and retain
    // WireGuard. The unchanged state below can therefore only come from the refusal.
    Arrange(rig.wireguard, {.status = Protection(true, true)});
    rig.peer.SetMessage("an earlier message");
    // Read before Begin, which moves the generation on, so this value no longer matches once the
    // command runs.
    const int64_t before = rig.peer.machine().generation();
    const VpnOperationId operation = rig.peer.machine().Begin(VpnStatus::kPreparing);
    rig.peer.SetActiveProtocol(kWireGuard);

    // Each row spoils one of the two arguments: the first pairs the old generation with the right
    // operation id, the second the current generation with no id. Either fault alone must be
    // enough to refuse the restore.
    const std::optional<int64_t> expected =
        c.stale_generation ? before : rig.peer.machine().generation();
    const std::optional<VpnOperationId> id =
        c.with_operation ? std::optional(operation) : std::nullopt;
    EXPECT_FALSE(RunTask(rig.peer.RestoreRetainedNetworkProtection(expected, std::nullopt, id)));

    EXPECT_EQ(rig.controller->vpn_status(), VpnStatus::kPreparing);
    EXPECT_EQ(rig.controller->retained_protection_protocol(), std::nullopt);
    EXPECT_EQ(rig.controller->active_protocol(), kWireGuard);
    EXPECT_EQ(rig.controller->message(), "an earlier message");
  }
}

}  // namespace
}  // namespace kivovpn::app::testing
