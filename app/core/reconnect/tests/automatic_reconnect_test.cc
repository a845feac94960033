// The automatic reconnect on scripted ends in virtual time: the five attempts and their delays, a
// busy controller postponing without spending an attempt, the timer's own refusals, and every way
// an attempt can end (cached reconnect, kept protection, partial or unconfirmed protection, the
// full road, a failure on the way, another session's runtime).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/controller_texts.h"
#include "app/core/reconnect/tests/reconnect_test_support.h"
#include "app/texts/catalogue.h"

namespace kivovpn::app::testing {
namespace {

using A = ScriptedAnswer;
using std::chrono::milliseconds;

// Drives the controller through a test rig whose tunnel ends and store give scripted answers,
// while the test moves the clock. Tests of delays and refusals go through
// ScheduleAutomaticReconnect and advance time; tests of an attempt's result call
// RunStartupReconnectCommand, which needs no timer. ArrangeBlocked gives the common start, a
// blocked WireGuard protection, and each case changes it on a rig of its own.
constexpr VpnProtocol kWg = VpnProtocol::kWireGuard;
constexpr VpnProtocol kOvpn = VpnProtocol::kOpenVpn;

// A scripted false means no cached configuration, so each attempt ends blocked and arms the next.
TEST(AutomaticReconnect, FiveFailedAttemptsComeAfter3_6_12_24And48SecondsThenNone) {
  ControllerTestRig rig;
  ArrangeBlocked(rig, kWg);
  rig.wireguard.Script("reconnect", A::Value(false));
  rig.peer.ScheduleAutomaticReconnect();

  std::vector<int64_t> attempt_seconds;
  // Far beyond the last attempt at 93 s, so a sixth would show up in the list.
  for (int second = 1; second <= 300; ++second) {
    const size_t before = CallsOf(rig.wireguard, "reconnect");
    AdvanceSettled(rig, milliseconds(1000));
    // The call count before and after each second shows when an attempt ran, to the second.
    if (CallsOf(rig.wireguard, "reconnect") > before) attempt_seconds.push_back(second);
  }
  // Running sums of the delays: 3, 3+6=9, 9+12=21, 21+24=45, 45+48=93. An attempt itself takes no
  // virtual time here.
  EXPECT_EQ(attempt_seconds, (std::vector<int64_t>{3, 9, 21, 45, 93}));
  // The count stays at its limit, which is what keeps the timer from being armed again.
  EXPECT_EQ(rig.controller->automaticReconnectAttempts(), 5);
  EXPECT_FALSE(rig.controller->automaticReconnectScheduled());
  EXPECT_FALSE(rig.controller->automaticReconnectRunning());
  EXPECT_EQ(rig.controller->vpn_status(), VpnStatus::kBlocked);
  EXPECT_EQ(rig.controller->message(),
            std::optional<std::string>(kResumeConfigurationUnavailableText));
  // Exhausted: only the user or a later event starts over.
  rig.peer.CancelAutomaticReconnect();
  EXPECT_EQ(rig.controller->automaticReconnectAttempts(), 0);
}

// Timeline: due at 3 s but busy, again at 4 s, free just after that, so the attempt runs at 5 s.
TEST(AutomaticReconnect, ABusyControllerPostponesBy1SecondWithoutSpendingAnAttempt) {
  ControllerTestRig rig;
  ArrangeBlocked(rig, kWg);
  rig.wireguard.Script("reconnect", A::Value(true));
  rig.peer.ScheduleAutomaticReconnect();
  // A settings save is pending when the attempt is due.
  rig.peer.SetPendingSaves(0, 1);
  AdvanceSettled(rig, milliseconds(3000));
  EXPECT_EQ(CallsOf(rig.wireguard, "reconnect"), 0u);
  // This is the check that no attempt was spent; the 0 at the end would hold anyway, since success
  // resets the count.
  EXPECT_EQ(rig.controller->automaticReconnectAttempts(), 0);
  EXPECT_TRUE(rig.controller->automaticReconnectScheduled());
  // Still busy at 4 s, so the wait is renewed a second time.
  AdvanceSettled(rig, milliseconds(1000));
  EXPECT_EQ(CallsOf(rig.wireguard, "reconnect"), 0u);

  rig.peer.SetPendingSaves(0, 0);
  // The timer armed at 4 s is due at 5 s: nothing may happen at 4.999 s, and the last millisecond
  // sets it off.
  AdvanceSettled(rig, milliseconds(999));
  EXPECT_EQ(CallsOf(rig.wireguard, "reconnect"), 0u);
  AdvanceSettled(rig, milliseconds(1));
  EXPECT_EQ(CallsOf(rig.wireguard, "reconnect"), 1u);
  EXPECT_EQ(rig.controller->vpn_status(), VpnStatus::kConnected);
  EXPECT_EQ(rig.controller->automaticReconnectAttempts(), 0);
}

// Each case is arranged after the timer is armed, so it meets the checks made when the timer
// fires, not those made when scheduling.
TEST(AutomaticReconnect, TheTimerDoesNothingWhenTheAttemptCannotRun) {
  struct Case {
    const char* name;
    std::function<void(ControllerTestRig&)> arrange;
  };
  const Case cases[] = {
      {"switched off", [](ControllerTestRig& rig) { rig.peer.SetAutomaticReconnect(false); }},
      {"no account and nothing retained",
       [](ControllerTestRig& rig) {
         // Both have to go: a loaded profile or a retained protocol alone would let the attempt
         // pass this check.
         rig.peer.SetProfile(std::nullopt);
         rig.peer.SetRetainedProtocol(std::nullopt);
       }},
      {"no location and nothing retained",
       [](ControllerTestRig& rig) { rig.peer.SetRetainedProtocol(std::nullopt); }},
      {"already running",
       [](ControllerTestRig& rig) { rig.peer.SetAutomaticReconnectRunning(true); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ControllerTestRig rig;
    ArrangeBlocked(rig, kWg);
    rig.wireguard.Script("reconnect", A::Value(true));
    rig.peer.ScheduleAutomaticReconnect();
    c.arrange(rig);
    AdvanceSettled(rig, milliseconds(3000));
    EXPECT_EQ(CallsOf(rig.wireguard, "reconnect"), 0u);
    EXPECT_EQ(rig.controller->automaticReconnectAttempts(), 0);
    // Unlike the busy case, these refusals leave no timer behind.
    EXPECT_FALSE(rig.controller->automaticReconnectScheduled());
    // No attempt ran that would lower the flag the last case raised by hand.
    rig.peer.SetAutomaticReconnectRunning(false);
  }
}

// The counterpart of the test above: the obstacle exists before scheduling, so no timer may be
// armed at all.
TEST(AutomaticReconnect, NothingIsArmedWhileTheAttemptCannotBeMade) {
  struct Case {
    const char* name;
    std::function<void(ControllerTestRig&)> arrange;
  };
  const Case cases[] = {
      {"update installing", [](ControllerTestRig& rig) { rig.peer.SetUpdateInstalling(true); }},
      {"signing out", [](ControllerTestRig& rig) { rig.peer.SetSigningOut(true); }},
      {"switched off", [](ControllerTestRig& rig) { rig.peer.SetAutomaticReconnect(false); }},
      {"no protocol", [](ControllerTestRig& rig) { rig.peer.SetReconnectProtocol(std::nullopt); }},
      {"another session",
       [](ControllerTestRig& rig) {
         // The ownership flag is what counts here; active and kill_switch alone describe this
         // user's own protection, which does not prevent scheduling.
         rig.peer.SetLastProtectionStatus(
             kWg, NetworkProtectionStatus{
                      .active = true, .kill_switch = true, .owned_by_another_user = true});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ControllerTestRig rig;
    ArrangeBlocked(rig, kWg);
    c.arrange(rig);
    rig.peer.ScheduleAutomaticReconnect();
    EXPECT_FALSE(rig.controller->automaticReconnectScheduled());
    rig.peer.SetUpdateInstalling(false);
    rig.peer.SetSigningOut(false);
  }
}

// One attempt, from a blocked WireGuard protection, as the desktop client answers it.
struct Outcome {
  const char* name;
  std::function<void(ControllerTestRig&)> arrange;
  VpnStatus status;
  // Empty means the attempt must leave no message, as after a success.
  std::optional<std::string> message;
  bool protocol_kept;  // the protocol to reconnect is still set
  // Agrees with protocol_kept in every row: without a protocol scheduling refuses, and these
  // single attempts do not use up the count.
  bool next_attempt;   // the next attempt is armed
};

// Runs one attempt per row from the same blocked start. A reconnect scripted as false leads to the
// branch without cached configuration, while a scripted error throws and leads to the settling of
// a failure.
TEST(AutomaticReconnect, EveryOutcomeOfAnAttemptEndsInAStatusWithItsMessage) {
  // Makes both tunnel ends report no protection, in the detailed status and in the plain query.
  // Rows using it also clear the retained protocol, which an empty owner reading would leave in
  // place.
  const auto release_protection = [](ControllerTestRig& rig) {
    for (VpnProtocol protocol : {kWg, kOvpn}) {
      ScriptedChannelEnd& end = TunnelEnd(rig, protocol);
      end.Script("networkProtectionStatus", A::Value(ProtectionStatusValue(false, false)));
      end.Script("isNetworkProtectionActive", A::Value(false));
    }
  };
  const Outcome outcomes[] = {
      {"cached configuration",
       [](ControllerTestRig& rig) { rig.wireguard.Script("reconnect", A::Value(true)); },
       VpnStatus::kConnected, std::nullopt, false, false},
      {"no cached configuration, kill switch kept",
       [](ControllerTestRig& rig) { rig.wireguard.Script("reconnect", A::Value(false)); },
       VpnStatus::kBlocked, kResumeConfigurationUnavailableText, true, true},
      {"no cached configuration, partial protection",
       [](ControllerTestRig& rig) {
         rig.wireguard.Script("reconnect", A::Value(false));
         // Protection is held but without the kill switch, so traffic is not blocked: the status
         // is an error instead of blocked.
         HoldProtection(rig, kWg, /*kill_switch=*/false);
       },
       VpnStatus::kError, kPartialProtectionText, true, true},
      {"no cached configuration, protection unreadable",
       [&](ControllerTestRig& rig) {
         rig.wireguard.Script("reconnect", A::Value(false));
         release_protection(rig);
         rig.peer.SetRetainedProtocol(std::nullopt);
         // Comes after release_protection to replace its OpenVPN answer. WireGuard then reads
         // false and OpenVPN nothing, and one unreadable side is enough to stop the full road.
         rig.openvpn.Script("isNetworkProtectionActive", A::Error("broker_unavailable", "No."));
       },
       VpnStatus::kError, kProtectionStateUnconfirmedText, true, true},
      {"full road refused",
       [&](ControllerTestRig& rig) {
         rig.wireguard.Script("reconnect", A::Value(false));
         release_protection(rig);
         rig.peer.SetRetainedProtocol(std::nullopt);
         // No saved token, so the full road runs but stops at the sign-in message, which the end
         // of the attempt must not replace.
         rig.store.Script("read", A::Value(nullptr));
       },
       VpnStatus::kError, kSignInBeforeConnectingText, true, true},
      {"full road refused but the tunnel is up",
       [&](ControllerTestRig& rig) {
         rig.wireguard.Script("reconnect", A::Value(false));
         release_protection(rig);
         rig.peer.SetRetainedProtocol(std::nullopt);
         // The native side reports the tunnel up, so the attempt has to end connected even if the
         // road itself did not get there.
         rig.wireguard.Script("isConnected", A::Value(true));
       },
       VpnStatus::kConnected, std::nullopt, false, false},
      {"failure with the kill switch held",
       [](ControllerTestRig& rig) {
         // Protection is still held from the start, so the settling ends blocked and a retry is
         // armed.
         rig.wireguard.Script("reconnect", A::Error("wireguard_tunnel_failed", "Failed."));
       },
       VpnStatus::kBlocked, kAutomaticReconnectFailedKillSwitchText, true, true},
      {"failure with nothing held",
       [&](ControllerTestRig& rig) {
         rig.wireguard.Script("reconnect", A::Error("wireguard_tunnel_failed", "Failed."));
         release_protection(rig);
         rig.peer.SetRetainedProtocol(std::nullopt);
       },
       VpnStatus::kError, kAutomaticReconnectIncompleteText, true, true},
      {"another session took the runtime",
       [](ControllerTestRig& rig) {
         // The third true marks the protection as another user's. The status is blocked as in the
         // kill switch rows, but the ownership message wins, and neither protocol nor timer
         // remains.
         rig.wireguard.Script("networkProtectionStatus",
                              A::Value(ProtectionStatusValue(true, true, true)));
         rig.wireguard.Script("reconnect", A::Error("wireguard_tunnel_failed", "Failed."));
       },
       VpnStatus::kBlocked, kRuntimeOwnedByAnotherUserText, false, false},
  };
  for (const Outcome& o : outcomes) {
    SCOPED_TRACE(o.name);
    ControllerTestRig rig;
    ArrangeBlocked(rig, kWg);
    // Set before the row's own arrangement, so a row can replace the token with none.
    rig.store.Script("read", A::Value("token"));
    o.arrange(rig);
    RunTask(rig.peer.RunStartupReconnectCommand(kWg));
    EXPECT_EQ(rig.controller->vpn_status(), o.status);
    EXPECT_EQ(rig.controller->message(), o.message);
    // The protocol must survive every outcome that is to be retried, and be gone after a success
    // or once another user owns the runtime.
    EXPECT_EQ(rig.peer.reconnect_protocol(), o.protocol_kept ? std::optional(kWg) : std::nullopt);
    EXPECT_EQ(rig.controller->automaticReconnectScheduled(), o.next_attempt);
    // Whatever the outcome, neither the running flag nor the command may stay set, or later
    // attempts would be held up.
    EXPECT_FALSE(rig.controller->automaticReconnectRunning());
    EXPECT_FALSE(rig.peer.command_running());
    if (o.status == VpnStatus::kConnected) {
      EXPECT_EQ(rig.controller->active_protocol(), kWg);
      // A connected tunnel also has to drop the protection that was retained at the start.
      EXPECT_EQ(rig.controller->retained_protection_protocol(), std::nullopt);
    }
  }
}

// Looks at the way to the full road, not just its result: with no owner reported, both protocols
// must still be queried before it starts.
TEST(AutomaticReconnect, TheFullRoadRunsOnlyWhenNoProtectionMayBeInForce) {
  ControllerTestRig rig;
  ArrangeBlocked(rig, kWg);
  rig.wireguard.Script("reconnect", A::Value(false));
  for (VpnProtocol protocol : {kWg, kOvpn}) {
    TunnelEnd(rig, protocol)
        .Script("networkProtectionStatus", A::Value(ProtectionStatusValue(false, false)));
    TunnelEnd(rig, protocol).Script("isNetworkProtectionActive", A::Value(false));
  }
  rig.peer.SetRetainedProtocol(std::nullopt);
  rig.store.Script("read", A::Value(nullptr));
  RunTask(rig.peer.RunStartupReconnectCommand(kWg));
  // The road asked for the token (none): it ran, with WireGuard forced.
  EXPECT_EQ(rig.controller->message(), std::optional<std::string>(kSignInBeforeConnectingText));
  EXPECT_EQ(rig.controller->connection_protocol(), kWg);
  // Exactly one query on each end: the two reads made together just before the full road, with
  // neither skipped because the other said false.
  EXPECT_EQ(CallsOf(rig.wireguard, "isNetworkProtectionActive"), 1u);
  EXPECT_EQ(CallsOf(rig.openvpn, "isNetworkProtectionActive"), 1u);
}

// The constants double as lookup keys, so the match must be exact: changing a text without its
// catalogue entry fails here, and the failing text is printed.
TEST(AutomaticReconnect, ItsTextsAreKeysOfTheFrenchCatalogue) {
  const auto keys = texts::CatalogueKeys();
  for (const std::string_view text :
       {kTunnelLostText, kTunnelUnconfirmedByHealthCheckText, kResumeConfigurationUnavailableText,
        kAutomaticReconnectFailedKillSwitchText, kAutomaticReconnectIncompleteText}) {
    EXPECT_NE(std::find(keys.begin(), keys.end(), text), keys.end()) << text;
  }
}

}  // namespace
}  // namespace kivovpn::app::testing
