// The desktop client's connectivity events through the real window channel, in virtual time: the
// same protocol rebuilt 2 s after a wake-up and 3 s after a network change, nothing within the
// window a connect opened, and during a command only the address refresh deferred to its end.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "app/core/reconnect/tests/reconnect_test_support.h"
#include "app/runtime/testing/recorded_trace.h"

namespace kivovpn::app::testing {
namespace {

using A = ScriptedAnswer;
using std::chrono::milliseconds;

constexpr VpnProtocol kWg = VpnProtocol::kWireGuard;
constexpr VpnProtocol kOvpn = VpnProtocol::kOpenVpn;

// Sends `method` as the desktop client does and waits for the module's answer.
void SendConnectivityEvent(ControllerTestRig& rig, std::string_view method) {
  bool answered = false;
  rig.window.SendEvent(method, std::nullopt, [&](const auto&) { answered = true; });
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
  for (const Case& c : cases) {
    SCOPED_TRACE(c.event);
    ControllerTestRig rig;
    ArrangeConnected(rig, c.protocol);
    rig.peer.SetLastConnectedLocation(c.protocol, "fr-par");
    TunnelEnd(rig, c.protocol).Script("reconnect", A::Value(true));
    rig.peer.StartConnectivityListener();

    SendConnectivityEvent(rig, c.event);
    EXPECT_EQ(rig.peer.reconnect_protocol(), c.protocol);
    EXPECT_TRUE(rig.controller->automaticReconnectScheduled());
    AdvanceSettled(rig, c.delay - milliseconds(1));
    EXPECT_EQ(CallsOf(TunnelEnd(rig, c.protocol), "reconnect"), 0u);
    AdvanceSettled(rig, milliseconds(1));
    EXPECT_EQ(CallsOf(TunnelEnd(rig, c.protocol), "reconnect"), 1u);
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
  ConnectByCommand(rig, kWg);

  AdvanceSettled(rig, milliseconds(11999));
  SendConnectivityEvent(rig, "networkAvailable");
  EXPECT_FALSE(rig.controller->automaticReconnectScheduled());
  EXPECT_EQ(rig.peer.reconnect_protocol(), std::nullopt);

  AdvanceSettled(rig, milliseconds(1));
  SendConnectivityEvent(rig, "networkAvailable");
  EXPECT_TRUE(rig.controller->automaticReconnectScheduled());
  rig.peer.CancelAutomaticReconnect();
}

TEST(ConnectivityEvents, AWakeUpAfterASuspendMadeJustAfterAConnectIsNotIgnored) {
  ControllerTestRig rig;
  ArrangeSignedIn(rig);
  rig.peer.SetLastConnectedLocation(kWg, "fr-par");
  rig.wireguard.Script("reconnect", A::Value(true));
  rig.peer.StartConnectivityListener();
  ConnectByCommand(rig, kWg);
  const int64_t connected_ms = rig.clock.MonotonicMilliseconds();

  // An hour asleep: only the wall clock moved, so a window kept on monotonic time would still
  // swallow the wake-up.
  rig.clock.AdvanceWallClockOnly(std::chrono::hours(1));
  ASSERT_LT(rig.clock.MonotonicMilliseconds() - connected_ms, 12000);
  SendConnectivityEvent(rig, "systemResumed");
  EXPECT_TRUE(rig.controller->automaticReconnectScheduled());
  AdvanceSettled(rig, milliseconds(1999));
  EXPECT_EQ(CallsOf(rig.wireguard, "reconnect"), 0u);
  AdvanceSettled(rig, milliseconds(1));
  EXPECT_EQ(CallsOf(rig.wireguard, "reconnect"), 1u);
  EXPECT_EQ(rig.controller->vpn_status(), VpnStatus::kConnected);
}

TEST(ConnectivityEvents, AFailedAttemptEndsTheWindowItOpened) {
  ControllerTestRig rig;
  ArrangeBlocked(rig, kWg);
  rig.wireguard.Script("reconnect", A::Value(false));
  rig.peer.StartConnectivityListener();
  rig.peer.ScheduleAutomaticReconnect();
  AdvanceSettled(rig, milliseconds(3000));
  ASSERT_EQ(CallsOf(rig.wireguard, "reconnect"), 1u);
  ASSERT_EQ(rig.controller->vpn_status(), VpnStatus::kBlocked);
  ASSERT_EQ(rig.controller->automaticReconnectAttempts(), 1);

  // Well within the 12 s the attempt opened: the network change starts the count over.
  AdvanceSettled(rig, milliseconds(1000));
  SendConnectivityEvent(rig, "networkAvailable");
  EXPECT_EQ(rig.controller->automaticReconnectAttempts(), 0);
  EXPECT_TRUE(rig.controller->automaticReconnectScheduled());
  AdvanceSettled(rig, milliseconds(2999));
  EXPECT_EQ(CallsOf(rig.wireguard, "reconnect"), 1u);
  AdvanceSettled(rig, milliseconds(1));
  EXPECT_EQ(CallsOf(rig.wireguard, "reconnect"), 2u);
  rig.peer.CancelAutomaticReconnect();
}

TEST(ConnectivityEvents, AFailedRecoveryIsTracedAndTheTunnelStillRebuilt) {
  RecordedTrace trace;
  ControllerTestRig rig;
  ArrangeConnected(rig, kWg);
  rig.peer.SetInitialized(true);
  rig.peer.SetSavedSessionPending(true);
  rig.peer.StartConnectivityListener();
  // The recovery's first notification fails, as nothing else in it can be made to.
  bool failed = false;
  QObject::connect(rig.controller.get(), &AppController::changed, [&] {
    if (!std::exchange(failed, true)) throw std::runtime_error("listener failed");
  });

  SendConnectivityEvent(rig, "networkAvailable");
  QObject::disconnect(rig.controller.get(), &AppController::changed, nullptr, nullptr);
  ASSERT_TRUE(failed);
  EXPECT_TRUE(std::any_of(trace.events().begin(), trace.events().end(), [](const auto& event) {
    return event.starts_with("reconnect recovery_failed");
  }));
  EXPECT_TRUE(rig.controller->automaticReconnectScheduled());
  EXPECT_EQ(rig.peer.reconnect_protocol(), kWg);
  rig.peer.CancelAutomaticReconnect();
}

TEST(ConnectivityEvents, DuringACommandTheAddressRefreshWaitsAndNothingIsScheduled) {
  ControllerTestRig rig;
  ArrangeConnected(rig, kWg);
  rig.peer.StartConnectivityListener();
  Completion command;
  rig.peer.SetRunningCommand(command);

  SendConnectivityEvent(rig, "systemResumed");
  EXPECT_TRUE(rig.peer.bootstrap_refresh_requested());
  EXPECT_FALSE(rig.controller->automaticReconnectScheduled());
  rig.peer.SetCommandRunning(false);
  command.Complete();

  SendConnectivityEvent(rig, "systemResumed");
  EXPECT_TRUE(rig.controller->automaticReconnectScheduled());
  rig.peer.CancelAutomaticReconnect();
}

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
         rig.peer.SetStatus(VpnStatus::kDisconnected);
         rig.peer.SetActiveProtocol(std::nullopt);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ControllerTestRig rig;
    ArrangeConnected(rig, kWg);
    rig.peer.StartConnectivityListener();
    c.arrange(rig);
    SendConnectivityEvent(rig, "networkAvailable");
    EXPECT_FALSE(rig.controller->automaticReconnectScheduled());
    rig.peer.SetUpdateInstalling(false);
  }
}

TEST(ConnectivityEvents, ABlockedProtocolWithoutAnAccountIsStillRebuilt) {
  ControllerTestRig rig;
  ArrangeBlocked(rig, kWg);
  rig.peer.SetProfile(std::nullopt);
  rig.peer.StartConnectivityListener();
  SendConnectivityEvent(rig, "networkAvailable");
  EXPECT_TRUE(rig.controller->automaticReconnectScheduled());
  rig.peer.CancelAutomaticReconnect();
}

}  // namespace
}  // namespace kivovpn::app::testing
