// What the controller shows after a disconnect failed, or when start-up had to reconcile: every
// combination of the four native reads on scripted channel ends, and the tokens that make a stale
// reconciliation do nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/core/controller_texts.h"
#include "app/core/tests/controller_test_rig.h"

namespace kivovpn::app::testing {
namespace {

using A = ScriptedAnswer;

// Answers true to a boolean read. Together with the helpers below it lets a case spell a tunnel's
// state as three short words.
A Up() { return A::Value(true); }
A Down() { return A::Value(false); }
// Builds the structured answer of the status read. The order of the flags matters: (true, true) is
// a kill switch holding, (true, false) is protection active without it, which the cases call
// partial.
A Protection(bool active, bool kill_switch, bool owned_by_another_user = false) {
  return A::Value(ProtectionStatusValue(active, kill_switch, owned_by_another_user));
}
// An error, not a false: the reconciliation must treat the state as unknown, and several cases
// below differ from the disconnected one only in this.
A Unreadable() { return A::Error("broker_unavailable", "The VPN service is unavailable."); }

// What one protocol's channel end answers to the three reads. The defaults describe a tunnel that
// is down and unprotected, so a case names only the reads that differ.
struct TunnelScript {
  A connected = Down();
  A status = Protection(false, false);
  A active = Down();
};

const TunnelScript kUnreadable = {
    .connected = Unreadable(), .status = Unreadable(), .active = Unreadable()};

// Scripts one end only, so a test calls it once for WireGuard and once for OpenVPN. Passing {}
// makes every read of that end answer down.
void Arrange(ScriptedChannelEnd& end, const TunnelScript& script) {
  end.Script("isConnected", script.connected);
  end.Script("networkProtectionStatus", script.status);
  end.Script("isNetworkProtectionActive", script.active);
}

constexpr auto kWireGuard = VpnProtocol::kWireGuard;
constexpr auto kOpenVpn = VpnProtocol::kOpenVpn;

// One row of the table: what the native side answers, how the reconciliation is called, and what
// the controller must show afterwards. The designated initializers in the table have to follow the
// order of these fields.
struct Case {
  std::string name;
  TunnelScript wireguard = {};
  TunnelScript openvpn = {};
  // The protocol handed over (the one the disconnect was for), and whether start-up asks.
  std::optional<VpnProtocol> protocol = kWireGuard;
  // Changes the outcome for the same reads: a tunnel found up carries kTunnelStillActiveText after
  // a failed disconnect but no message at start-up.
  bool restoring_startup_state = false;
  // Whether protection had been seen active earlier. It decides between the two start-up cases
  // where nothing can be read: pending without it, unconfirmed with it.
  bool seen_before = false;
  // Expected.
  VpnStatus status = VpnStatus::kError;
  // The tunnel shown as running. No row expects this together with a retained protocol, which
  // stands for protection that outlives its tunnel.
  std::optional<VpnProtocol> active = std::nullopt;
  std::optional<VpnProtocol> retained = std::nullopt;
  bool unconfirmed = false;
  bool pending = false;
  // When empty, the test expects the earlier message it planted to be gone, not merely left alone.
  std::optional<std::string> message = std::nullopt;
};

// Spelled out here, whereas the other expected texts are named constants. Only the start-up row
// with nothing readable and nothing seen before expects it.
constexpr char kGenericVerificationText[] =
    "KivoVPN ne peut pas vérifier l’état du VPN. Réessayez la vérification.";

// The rows also fix which read wins. Partial protection leaves the active read at false and is
// still retained, so the status read decides when it is readable; the active read counts once the
// status fails. With both tunnels up, WireGuard is shown although OpenVPN was handed over. With
// nothing readable after a disconnect, the protocol handed over stays active.
std::vector<Case> ReconciliationCases() {
  return {
      {.name = "all four reads false: disconnected", .status = VpnStatus::kDisconnected},
      {.name = "a tunnel still up",
       .wireguard = {.connected = Up()},
       .status = VpnStatus::kConnected,
       .active = kWireGuard,
       .message = kTunnelStillActiveText},
      {.name = "both tunnels up: unconfirmed",
       .wireguard = {.connected = Up()},
       .openvpn = {.connected = Up()},
       .protocol = kOpenVpn,
       .status = VpnStatus::kConnected,
       .active = kWireGuard,
       .unconfirmed = true,
       .message = kTunnelStillActiveText},
      {.name = "nothing readable after a disconnect",
       .wireguard = kUnreadable,
       .openvpn = kUnreadable,
       .protocol = kOpenVpn,
       .active = kOpenVpn,
       .unconfirmed = true,
       .message = kDisconnectUnconfirmedText},
      {.name = "kill switch holding",
       .wireguard = {.status = Protection(true, true)},
       .status = VpnStatus::kBlocked,
       .retained = kWireGuard,
       .message = kKillSwitchStillBlockingText},
      {.name = "partial protection",
       .openvpn = {.status = Protection(true, false)},
       .retained = kOpenVpn,
       .message = kPartialProtectionText},
      {.name = "protection active, its status unreadable",
       .openvpn = {.status = Unreadable(), .active = Up()},
       .retained = kOpenVpn,
       .message = kProtectionNotFullyConfirmedText},
      {.name = "another user's kill switch",
       .wireguard = {.status = Protection(true, true, true)},
       .status = VpnStatus::kBlocked,
       .retained = kWireGuard,
       .message = kRuntimeOwnedByAnotherUserText},
      {.name = "start-up: nothing readable, nothing seen before",
       .wireguard = kUnreadable,
       .openvpn = kUnreadable,
       .protocol = std::nullopt,
       .restoring_startup_state = true,
       .pending = true,
       .message = kGenericVerificationText},
      {.name = "start-up: nothing readable, a protection seen before",
       .wireguard = kUnreadable,
       .openvpn = kUnreadable,
       .protocol = std::nullopt,
       .restoring_startup_state = true,
       .seen_before = true,
       .unconfirmed = true,
       .message = kProtectionStateUnconfirmedText},
      {.name = "start-up: a tunnel up",
       .openvpn = {.connected = Up(), .status = Unreadable(), .active = Unreadable()},
       .restoring_startup_state = true,
       .status = VpnStatus::kConnected,
       .active = kOpenVpn},
      {.name = "start-up: kill switch holding",
       .wireguard = {.connected = Unreadable(), .status = Protection(true, true)},
       .restoring_startup_state = true,
       .status = VpnStatus::kBlocked,
       .retained = kWireGuard,
       .message = kConnectionInterruptedKillSwitchText},
      {.name = "start-up: partial protection",
       .wireguard = {.connected = Unreadable(), .status = Protection(true, false)},
       .restoring_startup_state = true,
       .retained = kWireGuard,
       .message = kPartialProtectionText},
  };
}

TEST(NetworkStateReconciliation, StatusAndTextFollowTheFourReads) {
  for (const Case& c : ReconciliationCases()) {
    SCOPED_TRACE(c.name);
    // A new rig for each row, so that no message, protocol or scripted answer carries over from
    // the one before.
    ControllerTestRig rig;
    Arrange(rig.wireguard, c.wireguard);
    Arrange(rig.openvpn, c.openvpn);
    rig.peer.SetNativeProtectionSeenActive(c.seen_before);
    // Planted so that the comparison at the end can tell a message that was replaced or cleared
    // from one that was never there.
    rig.peer.SetMessage("an earlier message");
    rig.peer.SetConnectedLocation("fr-par", 1767225600000000);
    // Sets the status without a running command, which is why the call below may pass no operation
    // id. After Begin the same call would be stale, as the next test shows.
    rig.peer.machine().Force(VpnStatus::kDisconnecting);

    RunTask(rig.peer.RestoreNetworkStateAfterFailedDisconnect(c.protocol, std::nullopt,
                                                              c.restoring_startup_state));

    const AppController& controller = *rig.controller;
    EXPECT_EQ(controller.vpn_status(), c.status);
    EXPECT_EQ(controller.active_protocol(), c.active);
    EXPECT_EQ(controller.retained_protection_protocol(), c.retained);
    EXPECT_EQ(controller.tunnel_state_unconfirmed(), c.unconfirmed);
    EXPECT_EQ(controller.runtimeVerificationPending(), c.pending);
    EXPECT_EQ(controller.message(), c.message);
    // The connected location survives only with a tunnel up.
    EXPECT_EQ(rig.peer.connected_location_id().has_value(), c.status == VpnStatus::kConnected);
  }
}

TEST(NetworkStateReconciliation, StaleReconciliationChangesNothing) {
  // How a call differs from a valid one. Each row spoils a single token, so each check is proven
  // on its own.
  struct StaleCase {
    std::string name;
    int64_t operation_offset;  // from the running command's id; none when absent
    bool with_operation;
    // Added to the current session epoch; 1 makes the call belong to another session even though
    // its operation id is the right one.
    int64_t epoch_offset;
  };
  const StaleCase cases[] = {
      {"an operation that is not the running one", 7, true, 0},
      {"no operation while a command runs", 0, false, 0},
      {"the session ended meanwhile", 0, true, 1},
  };
  for (const StaleCase& c : cases) {
    SCOPED_TRACE(c.name);
    ControllerTestRig rig;
    // WireGuard answers that it is up, so a reconciliation that wrongly went ahead would show a
    // connected tunnel and fail the checks below.
    rig.wireguard.Script("isConnected", Up());
    const VpnOperationId running = rig.peer.machine().Begin(VpnStatus::kDisconnecting);
    rig.peer.SetMessage("an earlier message");
    // With an offset of 7 the id is the running one plus 7. Without an operation the offset is
    // ignored and the call carries no id at all.
    const std::optional<VpnOperationId> operation =
        c.with_operation ? std::optional(running + c.operation_offset) : std::nullopt;
    RunTask(rig.peer.RestoreNetworkStateAfterFailedDisconnect(
        kWireGuard, operation, false, rig.controller->session_epoch() + c.epoch_offset));
    EXPECT_EQ(rig.controller->vpn_status(), VpnStatus::kDisconnecting);
    EXPECT_EQ(rig.controller->active_protocol(), std::nullopt);
    EXPECT_EQ(rig.controller->message(), "an earlier message");
  }
}

// Fills every piece of runtime state first, including a retained and an active protocol at once,
// so that each cleared value is seen to change.
TEST(NetworkStateReconciliation, MarkDisconnectedClearsTheRuntimeState) {
  ControllerTestRig rig;
  rig.peer.machine().Force(VpnStatus::kBlocked);
  rig.peer.SetRetainedProtocol(kWireGuard);
  rig.peer.SetActiveProtocol(kOpenVpn);
  rig.peer.SetNativeProtectionSeenActive(true);
  rig.peer.SetMessage("an earlier message");
  rig.peer.SetConnectedLocation("fr-par", 1767225600000000);

  // A command is running: a mark without its id is refused.
  const VpnOperationId id = rig.peer.machine().Begin(VpnStatus::kDisconnecting);
  // The refusal has to leave the state whole: the retained protocol is still WireGuard after it.
  EXPECT_FALSE(rig.peer.MarkNativeDisconnected());
  EXPECT_EQ(rig.controller->retained_protection_protocol(), kWireGuard);

  EXPECT_TRUE(rig.peer.MarkNativeDisconnected(id));
  const AppController& controller = *rig.controller;
  EXPECT_EQ(controller.vpn_status(), VpnStatus::kDisconnected);
  EXPECT_EQ(controller.active_protocol(), std::nullopt);
  EXPECT_EQ(controller.retained_protection_protocol(), std::nullopt);
  EXPECT_FALSE(rig.peer.native_protection_seen_active());
  EXPECT_EQ(controller.message(), std::nullopt);
  EXPECT_EQ(rig.peer.connected_location_id(), std::nullopt);
  // With neither a tunnel nor a retained protection left, the user no longer has to disconnect
  // first.
  EXPECT_FALSE(controller.RequiresExplicitDisconnect());
}

// Every way out of the connected state stops the connected-time stopwatch and drops the time
// carried from before, so the shown duration does not go on growing after the tunnel is gone.
TEST(NetworkStateReconciliation, LeavingTheConnectedStateStopsTheConnectedTime) {
  // One way of leaving the connected state. The loop below prepares the same connected controller
  // for each and checks the time afterwards.
  struct End {
    std::string name;
    std::function<void(ControllerTestRig&)> run;
  };
  const std::vector<End> ends = {
      {"marked disconnected",
       [](ControllerTestRig& rig) { EXPECT_TRUE(rig.peer.MarkNativeDisconnected()); }},
      {"a reconciliation finding no tunnel",
       [](ControllerTestRig& rig) {
         Arrange(rig.wireguard, {});
         Arrange(rig.openvpn, {});
         RunTask(
             rig.peer.RestoreNetworkStateAfterFailedDisconnect(kWireGuard, std::nullopt, false));
         EXPECT_EQ(rig.controller->active_protocol(), std::nullopt);
       }},
      {"a retained protection restored",
       [](ControllerTestRig& rig) {
         // Only the kill switch holds here and the tunnel itself is down, so the status leaves
         // connected while a protection remains.
         Arrange(rig.wireguard, {.status = Protection(true, true)});
         Arrange(rig.openvpn, {});
         EXPECT_TRUE(RunTask(
             rig.peer.RestoreRetainedNetworkProtection(std::nullopt, std::nullopt, std::nullopt)));
       }},
      {"a tunnel state load finding no tunnel",
       [](ControllerTestRig& rig) {
         Arrange(rig.wireguard, {});
         Arrange(rig.openvpn, {});
         RunTask(rig.peer.LoadTunnelState(TunnelStateLoad::kCommit));
         EXPECT_EQ(rig.controller->vpn_status(), VpnStatus::kDisconnected);
       }},
  };
  for (const End& end : ends) {
    SCOPED_TRACE(end.name);
    ControllerTestRig rig;
    AppController& controller = *rig.controller;
    rig.peer.machine().Force(VpnStatus::kConnected);
    rig.peer.SetActiveProtocol(kWireGuard);
    // Places the connection 3600 s in the past, as time carried from before. The LL suffix keeps
    // the product, 3,600,000,000, in 64 bits; it does not fit a 32-bit int.
    controller.SetConnectedAt(rig.clock.UtcMicroseconds() - 3600LL * 1000000);
    rig.clock.Advance(std::chrono::seconds(5));
    // 3600 s carried plus the 5 s just advanced. This shows that both parts were counted before
    // the end is run.
    ASSERT_EQ(controller.ConnectedDuration(), std::chrono::seconds(3605));

    end.run(rig);

    EXPECT_NE(controller.vpn_status(), VpnStatus::kConnected);
    EXPECT_EQ(rig.peer.connected_at_us(), std::nullopt);
    // Time moves once more because a stopwatch left running could read zero right after the end;
    // now it would show 5 s.
    rig.clock.Advance(std::chrono::seconds(5));
    EXPECT_EQ(controller.ConnectedDuration(), std::chrono::milliseconds(0));
  }
}

}  // namespace
}  // namespace kivovpn::app::testing
