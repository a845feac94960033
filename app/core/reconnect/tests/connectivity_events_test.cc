// The desktop client's connectivity events through the real window channel, in virtual time: the
// same protocol rebuilt 2 s after a wake-up and 3 s after a network change, nothing within the
// window a connect opened, and during a command only the address refresh deferred to its end.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "app/core/reconnect/tests/reconnect_test_support.h"

namespace kivovpn::app::testing {
namespace {

using A = ScriptedAnswer;
using std::chrono::milliseconds;

// Sends named window events to a controller whose tunnel ends are scripted, then reads the
// scheduling state and counts the "reconnect" calls that reach each end. The listener is started
// before the first event goes out. Timers move only when a test advances them, so a delay can be
// checked one millisecond before and exactly at its end. Tests that finish with a reconnect still
// armed cancel it themselves.
constexpr VpnProtocol kWg = VpnProtocol::kWireGuard;
constexpr VpnProtocol kOvpn = VpnProtocol::kOpenVpn;

// Sends `method` as the desktop client does and waits for the module's answer.
void SendConnectivityEvent(ControllerTestRig& rig, std::string_view method) {
  bool answered = false;
  rig.window.SendEvent(method, std::nullopt, [&](const auto&) { answered = true; });
  // ASSERT_TRUE returns from this helper only, so after a failure here the calling test runs on.
  ASSERT_TRUE(TurnLoopUntil([&] { return answered; }));
}

TEST(ConnectivityEvents, TheSameProtocolIsRebuiltAfterTheEventsDelay) {
  struct Case {
    const char* event;
    VpnProtocol protocol;
    milliseconds delay;
  };
  const Case cases[] = {
      {"systemResumed", kWg, milliseconds(2000)},
      {"networkAvailable", kWg, milliseconds(3000)},
      {"systemResumed", kOvpn, milliseconds(2000)},
  };
  // Each case gets its own rig, so call counts start at zero and no window opened by an earlier
  // case reaches the next one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.event);
    ControllerTestRig rig;
    ArrangeConnected(rig, c.protocol);
    rig.peer.SetLastConnectedLocation(c.protocol, "fr-par");
    // The rebuild must be answered with true for the status to be connected and the reconnect
    // protocol to be empty again below.
    TunnelEnd(rig, c.protocol).Script("reconnect", A::Value(true));
    rig.peer.StartConnectivityListener();

    SendConnectivityEvent(rig, c.event);
    EXPECT_EQ(rig.peer.reconnect_protocol(), c.protocol);
    EXPECT_TRUE(rig.controller->automaticReconnectScheduled());
    // Stops 1 ms short of the delay: for a resume that is 1999 ms with no call yet, and the next
    // millisecond reaches 2000 ms and brings exactly one.
    AdvanceSettled(rig, c.delay - milliseconds(1));
    EXPECT_EQ(CallsOf(TunnelEnd(rig, c.protocol), "reconnect"), 0u);
    AdvanceSettled(rig, milliseconds(1));
    EXPECT_EQ(CallsOf(TunnelEnd(rig, c.protocol), "reconnect"), 1u);
    // The other tunnel's end is checked too, so a rebuild that switched protocol would fail here.
    EXPECT_EQ(CallsOf(TunnelEnd(rig, c.protocol == kWg ? kOvpn : kWg), "reconnect"), 0u);
    EXPECT_EQ(rig.controller->vpn_status(), VpnStatus::kConnected);
    EXPECT_EQ(rig.controller->active_protocol(), c.protocol);
    EXPECT_EQ(rig.peer.reconnect_protocol(), std::nullopt);

    // The rebuilt tunnel reports itself as a network change: that one is ignored.
    SendConnectivityEvent(rig, "networkAvailable");
    EXPECT_FALSE(rig.controller->automaticReconnectScheduled());
  }
}

TEST(ConnectivityEvents, AnEventWithin12SecondsOfAConnectSchedulesNothing) {
  ControllerTestRig rig;
  ArrangeSignedIn(rig);
  rig.peer.SetLastConnectedLocation(kWg, "fr-par");
  rig.peer.StartConnectivityListener();
  // The connect runs as a real command because that is what opens the window. ArrangeConnected
  // merely sets the status, and in the test above an event sent straight after it is scheduled.
  RunTask(rig.peer
              .RunConnectionCommand(
                  [&rig](VpnOperationId operation) -> QCoro::Task<> {
                    rig.peer.machine().Transition(operation, VpnStatus::kConnecting);
                    rig.peer.MarkNativeConnected(kWg, operation);
                    co_return;
                  },
                  VpnStatus::kPreparing)
              .Wait());
  ASSERT_EQ(rig.controller->vpn_status(), VpnStatus::kConnected);

  // At 11999 ms the event is still inside the window and leaves no trace: nothing is armed and no
  // reconnect protocol is kept for later.
  AdvanceSettled(rig, milliseconds(11999));
  SendConnectivityEvent(rig, "networkAvailable");
  EXPECT_FALSE(rig.controller->automaticReconnectScheduled());
  EXPECT_EQ(rig.peer.reconnect_protocol(), std::nullopt);

  // At exactly 12000 ms the window is over, so its end is exclusive. This also shows that the
  // ignored event 1 ms earlier did not extend it.
  AdvanceSettled(rig, milliseconds(1));
  SendConnectivityEvent(rig, "networkAvailable");
  EXPECT_TRUE(rig.controller->automaticReconnectScheduled());
  rig.peer.CancelAutomaticReconnect();
}

TEST(ConnectivityEvents, DuringACommandTheAddressRefreshWaitsAndNothingIsScheduled) {
  ControllerTestRig rig;
  ArrangeConnected(rig, kWg);
  rig.peer.StartConnectivityListener();
  Completion command;
  // Makes the controller look as if a command were running without starting one, so the event
  // arrives in the middle of it.
  rig.peer.SetRunningCommand(command);

  SendConnectivityEvent(rig, "systemResumed");
  EXPECT_TRUE(rig.peer.bootstrap_refresh_requested());
  EXPECT_FALSE(rig.controller->automaticReconnectScheduled());
  // The running flag and the completion are two separate things, and both are ended here before
  // the next event is sent.
  rig.peer.SetCommandRunning(false);
  command.Complete();

  // The same event is now scheduled, so it was the running command that held it back before, not
  // the rest of the arrangement.
  SendConnectivityEvent(rig, "systemResumed");
  EXPECT_TRUE(rig.controller->automaticReconnectScheduled());
  rig.peer.CancelAutomaticReconnect();
}

// Each case starts from a connected rig that would schedule a reconnect and takes away one
// condition for it.
TEST(ConnectivityEvents, NothingIsScheduledWhenNoReconnectMayFollow) {
  struct Case {
    const char* name;
    std::function<void(ControllerTestRig&)> arrange;
  };
  const Case cases[] = {
      {"switched off", [](ControllerTestRig& rig) { rig.peer.SetAutomaticReconnect(false); }},
      {"signed out", [](ControllerTestRig& rig) { rig.peer.SetProfile(std::nullopt); }},
      {"update installing", [](ControllerTestRig& rig) { rig.peer.SetUpdateInstalling(true); }},
      {"disconnected",
       [](ControllerTestRig& rig) {
         // Status and active protocol are changed together, because a disconnected controller has
         // no active protocol.
         rig.peer.SetStatus(VpnStatus::kDisconnected);
         rig.peer.SetActiveProtocol(std::nullopt);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ControllerTestRig rig;
    ArrangeConnected(rig, kWg);
    rig.peer.StartConnectivityListener();
    // Runs after ArrangeConnected, which signs in and switches automatic reconnect on and would
    // otherwise undo the case's change.
    c.arrange(rig);
    SendConnectivityEvent(rig, "networkAvailable");
    EXPECT_FALSE(rig.controller->automaticReconnectScheduled());
    rig.peer.SetUpdateInstalling(false);
  }
}

// Counterpart of the "signed out" case above: a connected tunnel without a profile gets no
// reconnect, while a blocked one, whose protection is still held, does.
TEST(ConnectivityEvents, ABlockedProtocolWithoutAnAccountIsStillRebuilt) {
  ControllerTestRig rig;
  ArrangeBlocked(rig, kWg);
  // Must follow ArrangeBlocked, which sets a profile.
  rig.peer.SetProfile(std::nullopt);
  rig.peer.StartConnectivityListener();
  SendConnectivityEvent(rig, "networkAvailable");
  EXPECT_TRUE(rig.controller->automaticReconnectScheduled());
  rig.peer.CancelAutomaticReconnect();
}

}  // namespace
}  // namespace kivovpn::app::testing
