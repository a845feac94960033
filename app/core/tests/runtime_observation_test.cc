// The controller's reading of the VPN runtime on scripted channel ends: what the tunnel-state
// load makes of each combination of answers, the traces of the reads, and the runtime
// verification with its retry schedules in virtual time.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "app/core/controller_texts.h"
#include "app/core/tests/controller_test_rig.h"
#include "app/runtime/testing/recorded_trace.h"

namespace kivovpn::app::testing {
namespace {

using codec::TypedValue;
using std::chrono::milliseconds;
using ::testing::Contains;
using A = ScriptedAnswer;

// The French texts are spelled out here, so a changed wording fails the cases below instead of
// changing on both sides of the comparison.
constexpr char kBrokerUnavailableText[] =
    "Le service VPN local est indisponible. Fermez puis rouvrez KivoVPN.";
constexpr char kRuntimeDetectionText[] =
    "Windows n’a pas permis de vérifier l’installation de KivoVPN.";
constexpr char kBrokerTimeoutText[] =
    "Le service WireGuard local n’a pas confirmé l’opération dans le délai prévu.";
constexpr char kGenericVerificationText[] =
    "KivoVPN ne peut pas vérifier l’état du VPN. Réessayez la vérification.";

// Up and Down answer the boolean reads: isConnected, isNetworkProtectionActive and isAvailable.
A Up() { return A::Value(true); }
A Down() { return A::Value(false); }
A Protection(bool active, bool kill_switch, bool owned_by_another_user = false) {
  return A::Value(ProtectionStatusValue(active, kill_switch, owned_by_another_user));
}
// The message is the same for every code, so a text expected for one particular failure can only
// have been chosen by its code.
A Broken(std::string code) { return A::Error(std::move(code), "The VPN runtime failed."); }

// How one tunnel channel answers the reads.
struct TunnelScript {
  // The defaults describe an idle tunnel: down, with no protection. A case names only the answers
  // that differ, and an empty script means idle.
  A connected = Down();
  A status = Protection(false, false);
  A active = Down();
};

// All three reads fail together, so the isNetworkProtectionActive fallback cannot make up for an
// unreadable networkProtectionStatus.
TunnelScript AllBroken(const std::string& code) {
  return {.connected = Broken(code), .status = Broken(code), .active = Broken(code)};
}

// Tests also call this a second time on the same rig, to change the runtime's answers between two
// verifications.
void Arrange(ScriptedChannelEnd& end, const TunnelScript& script) {
  end.Script("isConnected", script.connected);
  end.Script("networkProtectionStatus", script.status);
  end.Script("isNetworkProtectionActive", script.active);
}

// The defaults are the outcome of an idle runtime. Since every field is compared, a case that
// leaves one out still demands its default, such as no message and no failure code.
struct Expected {
  VpnStatus status = VpnStatus::kDisconnected;
  std::optional<VpnProtocol> active = std::nullopt;
  std::optional<VpnProtocol> retained = std::nullopt;
  bool unconfirmed = false;
  bool pending = false;
  std::optional<std::string> message = std::nullopt;
  std::optional<std::string> failure_code = std::nullopt;
};

struct Case {
  std::string name;
  TunnelScript wireguard = {};
  TunnelScript openvpn = {};
  TunnelStateLoad mode = TunnelStateLoad::kCommit;
  Expected expected = {};
  // Compared in every case, so a disconnect sent where none belongs fails just like a missing one.
  size_t openvpn_disconnects = 0;
  // The protection the controller already believed in before the load. It matters when the
  // protection reads fail, because then nothing new can confirm or deny it.
  std::optional<VpnProtocol> retained_before = std::nullopt;
  // The answer to the OpenVPN disconnect, a null success unless the case wants the duplicate
  // tunnel to stay up.
  A openvpn_disconnect = A::Value(nullptr);
};

constexpr auto kWireGuard = VpnProtocol::kWireGuard;
constexpr auto kOpenVpn = VpnProtocol::kOpenVpn;

// The cases show an order of precedence. A tunnel that is up gives kConnected, even when another
// user owns it; without a tunnel, a held kill switch gives kBlocked; a protection that is partial
// or not fully confirmed gives kError. With none of these, the status is kDisconnected if the
// reads succeeded, and kError with a pending verification if they did not.
std::vector<Case> RuntimeStateCases() {
  // Unreadable protection ends in one of two ways. If WireGuard's was retained before, it stays
  // retained and nothing is pending; if nothing was retained, the verification becomes pending and
  // the failure code is recorded. An answer of the wrong type, such as "yes" for a boolean, counts
  // as a failed read with the code invalid_response, and a channel without a handler gives
  // missing_plugin.
  return {
      {.name = "both tunnels up: OpenVPN goes, WireGuard wins",
       .wireguard = {.connected = Up()},
       .openvpn = {.connected = Up()},
       .expected = {.status = VpnStatus::kConnected, .active = kWireGuard},
       .openvpn_disconnects = 1},
      {.name = "both tunnels up, observation only: both kept, unconfirmed",
       .wireguard = {.connected = Up()},
       .openvpn = {.connected = Up()},
       .mode = TunnelStateLoad::kObservationOnly,
       .expected = {.status = VpnStatus::kConnected, .active = kWireGuard, .unconfirmed = true}},
      {.name = "OpenVPN alone up",
       .openvpn = {.connected = Up()},
       .expected = {.status = VpnStatus::kConnected, .active = kOpenVpn}},
      {.name = "nothing up, nothing held", .expected = {}},
      {.name = "WireGuard's kill switch held without a tunnel",
       .wireguard = {.status = Protection(true, true)},
       .expected = {.status = VpnStatus::kBlocked,
                    .retained = kWireGuard,
                    .message = kConnectionInterruptedKillSwitchText}},
      {.name = "OpenVPN's protection without its kill switch",
       .openvpn = {.status = Protection(true, false)},
       .expected = {.status = VpnStatus::kError,
                    .retained = kOpenVpn,
                    .message = kPartialProtectionText}},
      {.name = "WireGuard's status unreadable, its fallback says active",
       .wireguard = {.status = A::NotImplemented(), .active = Up()},
       .expected = {.status = VpnStatus::kError,
                    .retained = kWireGuard,
                    .message = kProtectionNotFullyConfirmedText}},
      {.name = "a retained protection that cannot be read is kept",
       .wireguard = {.status = Broken("runtime_status_unavailable"),
                     .active = Broken("runtime_status_unavailable")},
       .expected = {.status = VpnStatus::kError,
                    .retained = kWireGuard,
                    .message = kProtectionNotFullyConfirmedText},
       .retained_before = kWireGuard},
      {.name = "another user's idle runtime",
       .openvpn = {.status = Protection(false, false, true)},
       .expected = {.message = kRuntimeOwnedByAnotherUserText}},
      {.name = "another user's kill switch",
       .wireguard = {.status = Protection(true, true, true)},
       .expected = {.status = VpnStatus::kBlocked,
                    .retained = kWireGuard,
                    .message = kRuntimeOwnedByAnotherUserText}},
      {.name = "another user's tunnel",
       .wireguard = {.connected = Up(), .status = Protection(true, true, true)},
       .expected = {.status = VpnStatus::kConnected,
                    .active = kWireGuard,
                    .message = kRuntimeOwnedByAnotherUserText}},
      {.name = "every read fails: broker unavailable",
       .wireguard = AllBroken("broker_unavailable"),
       .openvpn = AllBroken("broker_unavailable"),
       .expected = {.status = VpnStatus::kError,
                    .pending = true,
                    .message = kBrokerUnavailableText,
                    .failure_code = "broker_unavailable"}},
      {.name = "tunnels down, a protection unreadable, nothing seen before",
       .wireguard = {.status = Broken("runtime_detection_failed"),
                     .active = Broken("runtime_detection_failed")},
       .expected = {.status = VpnStatus::kError,
                    .pending = true,
                    .message = kRuntimeDetectionText,
                    .failure_code = "runtime_detection_failed"}},
      {.name = "a malformed answer",
       .wireguard = {.connected = A::Value("yes")},
       .expected = {.status = VpnStatus::kError,
                    .pending = true,
                    .message = kGenericVerificationText,
                    .failure_code = "invalid_response"}},
      {.name = "a missing handler",
       .wireguard = {.connected = A::NotImplemented(),
                     .status = A::NotImplemented(),
                     .active = A::NotImplemented()},
       .expected = {.status = VpnStatus::kError,
                    .pending = true,
                    .message = kGenericVerificationText,
                    .failure_code = "missing_plugin"}},
      {.name = "the duplicate OpenVPN tunnel refuses to go",
       .wireguard = {.connected = Up()},
       .openvpn = {.connected = Up()},
       .expected = {.status = VpnStatus::kConnected,
                    .active = kWireGuard,
                    .unconfirmed = true,
                    .message = kTunnelStillActiveText},
       .openvpn_disconnects = 1,
       .openvpn_disconnect = Broken("openvpn_cleanup_failed")},
  };
}

TEST(RuntimeObservation, TunnelStateLoadDerivesTheStatusFromTheAnswers) {
  for (const Case& c : RuntimeStateCases()) {
    SCOPED_TRACE(c.name);
    // A new rig for each case keeps retained protection and call counts from leaking into the next
    // one.
    ControllerTestRig rig;
    Arrange(rig.wireguard, c.wireguard);
    Arrange(rig.openvpn, c.openvpn);
    rig.openvpn.Script("disconnect", c.openvpn_disconnect);
    // This has to precede the load, which falls back on the earlier retention when it cannot read
    // the protection.
    rig.peer.SetRetainedProtocol(c.retained_before);

    RunTask(rig.peer.LoadTunnelState(c.mode));

    const AppController& controller = *rig.controller;
    EXPECT_EQ(controller.vpn_status(), c.expected.status);
    EXPECT_EQ(controller.active_protocol(), c.expected.active);
    EXPECT_EQ(controller.retained_protection_protocol(), c.expected.retained);
    EXPECT_EQ(controller.tunnel_state_unconfirmed(), c.expected.unconfirmed);
    EXPECT_EQ(controller.runtimeVerificationPending(), c.expected.pending);
    EXPECT_EQ(controller.message(), c.expected.message);
    EXPECT_EQ(controller.runtime_failure_code(), c.expected.failure_code);
    // ArgumentsOf has one entry per call, so its size is the number of disconnects sent.
    EXPECT_EQ(rig.openvpn.ArgumentsOf("disconnect").size(), c.openvpn_disconnects);
    // Ownership is derived from the expected message, not from a field of its own. A new case with
    // another user's runtime but a different message would therefore fail here.
    EXPECT_EQ(controller.RuntimeOwnedByAnotherUser(),
              c.expected.message == kRuntimeOwnedByAnotherUserText);
  }
}

// Each protocol remembers its own last location. Only WireGuard is up, so "fr-par" must come back
// and "de-fra" must not.
TEST(RuntimeObservation, ConnectedLoadIgnoresConnectivityAndRestoresTheLocation) {
  ControllerTestRig rig;
  rig.wireguard.Script("isConnected", Up());
  rig.peer.SetLastConnectedLocation(VpnProtocol::kWireGuard, "fr-par");
  rig.peer.SetLastConnectedLocation(VpnProtocol::kOpenVpn, "de-fra");
  RunTask(rig.peer.LoadTunnelState(TunnelStateLoad::kCommit));
  EXPECT_EQ(rig.peer.connected_location_id(), "fr-par");
  // The window is 10 s, written in microseconds. The comparison can be exact because the rig's
  // clock does not move during the load.
  EXPECT_EQ(rig.peer.ignore_connectivity_until_us(), rig.clock.UtcMicroseconds() + 10'000'000);
}

TEST(RuntimeObservation, LoadTracesEveryReadWithItsAnswer) {
  ControllerTestRig rig;
  // The recording has to begin before the load, since the load's very first event is among those
  // expected.
  RecordedTrace trace;
  // The failed start-up read is what brings on the reconciliation, whose reads are traced with the
  // recovery prefix.
  rig.wireguard.Script("isConnected", Broken("broker_unavailable"));
  rig.openvpn.Script("networkProtectionStatus", Protection(true, true));
  RunTask(rig.peer.LoadTunnelState(TunnelStateLoad::kCommit));

  // The failed recovery read leaves two lines, one with its code and one with the value unknown.
  // The snapshot lines end in true for the held OpenVPN protection and in false for WireGuard's
  // idle one.
  const std::vector<std::string> expected = {
      "runtime_state begin -",
      "runtime_state startup_wireguard_connected_failed broker_unavailable",
      // The reconciliation's four reads run side by side.
      "runtime_state recovery_wireguard_connected_failed broker_unavailable",
      "runtime_state recovery_wireguard_connected unknown",
      "runtime_state recovery_openvpn_connected false",
      "runtime_state recovery_wireguard_protection_snapshot false",
      "runtime_state recovery_openvpn_protection_snapshot true",
  };
  // Only presence is checked, because reads that run side by side have no fixed order. Further
  // events do not fail the test.
  for (const std::string& line : expected) EXPECT_THAT(trace.events(), Contains(line));
  // The OpenVPN protection holds with its kill switch: nothing is left to verify.
  EXPECT_EQ(rig.controller->vpn_status(), VpnStatus::kBlocked);
  EXPECT_FALSE(rig.controller->runtimeVerificationPending());
}

// When no read fails, the load asks one question after another: both connections first, then both
// protections, WireGuard before OpenVPN each time. The whole list is compared, so an added or
// reordered read fails here.
TEST(RuntimeObservation, SuccessfulReadsAreTracedInOrder) {
  ControllerTestRig rig;
  RecordedTrace trace;
  // Only this answer is scripted. The rig answers the other reads like an idle runtime, hence the
  // false in their traces.
  rig.openvpn.Script("isConnected", Up());
  RunTask(rig.peer.LoadTunnelState(TunnelStateLoad::kObservationOnly));
  EXPECT_EQ(trace.events(), (std::vector<std::string>{
                                "runtime_state begin -",
                                "runtime_state startup_wireguard_connected false",
                                "runtime_state begin -",
                                "runtime_state startup_openvpn_connected true",
                                "runtime_state begin -",
                                "runtime_state startup_wireguard_protection_snapshot false",
                                "runtime_state begin -",
                                "runtime_state startup_openvpn_protection_snapshot false",
                            }));
}

// The Windows error of the first failure is kept only when it is an unsigned 32-bit number.
TEST(RuntimeObservation, WindowsErrorOfAFailedLoad) {
  struct WindowsErrorCase {
    // A TypedValue, so that the cases can send 32-bit and 64-bit integers and even a string
    // through the same field.
    codec::TypedValue win32_error;
    std::optional<uint32_t> kept;
  };
  // 4294967295 is the largest unsigned 32-bit number and is kept. One more must be dropped, not
  // wrapped to 0, and -5 must not turn into 4294967291. Digits in a string are not parsed.
  const WindowsErrorCase cases[] = {
      {int64_t{1460}, 1460u},
      {int32_t{5}, 5u},
      {int64_t{4294967295}, 4294967295u},
      {int64_t{4294967296}, std::nullopt},
      {int64_t{-5}, std::nullopt},
      {"1460", std::nullopt},
  };
  for (const WindowsErrorCase& c : cases) {
    ControllerTestRig rig;
    const A failure = A::Error(
        "broker_response_timeout", "No answer in time.",
        codec::TypedValueMap{{"stage", "broker_response"}, {"win32_error", c.win32_error}});
    // Both channels fail every read with the same details, so the first failure carries this
    // number whichever read it comes from.
    Arrange(rig.wireguard, {.connected = failure, .status = failure, .active = failure});
    Arrange(rig.openvpn, {.connected = failure, .status = failure, .active = failure});
    RunTask(rig.peer.LoadTunnelState(TunnelStateLoad::kCommit));
    EXPECT_EQ(rig.controller->runtime_windows_error(), c.kept);
    // A number that is dropped takes nothing else with it: the failure code and the message are
    // the same in every row.
    EXPECT_EQ(rig.controller->runtime_failure_code(), "broker_response_timeout");
    EXPECT_EQ(rig.controller->message(), kBrokerTimeoutText);
  }
}

// The failure code and Windows error belong to a tunnel-state load. The number 109 fits in 32 bits
// and would be kept there, so its absence shows that these reads do not record it.
TEST(RuntimeObservation, ReadsOutsideALoadRecordNoFailureCode) {
  ControllerTestRig rig;
  const A failure = A::Error("broker_unavailable", "Broken pipe.",
                             codec::TypedValueMap{{"win32_error", int64_t{109}}});
  Arrange(rig.wireguard, {.connected = failure, .status = failure, .active = failure});
  RunTask(rig.peer.RestoreNetworkStateAfterFailedDisconnect(VpnProtocol::kWireGuard, std::nullopt,
                                                            false));
  EXPECT_EQ(rig.controller->runtime_failure_code(), std::nullopt);
  EXPECT_EQ(rig.controller->runtime_windows_error(), std::nullopt);
}

TEST(RuntimeObservation, OpenVpnAvailability) {
  struct AvailabilityCase {
    A answer;
    bool available;
  };
  // A failed read counts as unavailable, exactly like an answer of false.
  const AvailabilityCase cases[] = {
      {Up(), true}, {Down(), false}, {Broken("broker_unavailable"), false}};
  for (const AvailabilityCase& c : cases) {
    ControllerTestRig rig;
    RecordedTrace trace;
    rig.openvpn.Script("isAvailable", c.answer);
    RunTask(rig.peer.LoadOpenVpnRuntime());
    EXPECT_EQ(rig.controller->openVpnAvailable(), c.available);
    EXPECT_EQ(trace.events().front(), "runtime_state begin -");
  }
}

// --- The runtime verification and its retries. ---

size_t WireGuardReads(ControllerTestRig& rig) {
  // A verification shows up as a rise in this count. Callers compare it with an earlier value
  // instead of a fixed number, because one load can read the connection twice, at start-up and
  // again in the reconciliation.
  return rig.wireguard.ArgumentsOf("isConnected").size();
}

// A rig whose runtime fails every read with `code`, already initialized, after a start-up load
// that left the verification pending.
void StartPending(ControllerTestRig& rig, const std::string& code) {
  Arrange(rig.wireguard, AllBroken(code));
  Arrange(rig.openvpn, AllBroken(code));
  rig.peer.SetInitialized(true);
  RunTask(rig.peer.LoadTunnelState(TunnelStateLoad::kCommit));
  // A failed ASSERT returns from this helper only; the calling test carries on with its next
  // statement.
  ASSERT_TRUE(rig.controller->runtimeVerificationPending());
}

// Fires the armed retry after exactly `delay` and waits for its verification to end.
void ExpectRetryAfter(ControllerTestRig& rig, milliseconds delay) {
  // Without an armed timer, advancing the virtual time would start nothing and the wait below
  // could only run out.
  ASSERT_TRUE(rig.peer.runtime_retry_timer_armed());
  const size_t before = WireGuardReads(rig);
  // The delay is split to pin it exactly. For 250 ms, nothing may have been read after 249 ms, and
  // the last millisecond must fire the timer.
  rig.timers.Advance(delay - milliseconds(1));
  EXPECT_EQ(WireGuardReads(rig), before) << "fired before " << delay.count() << " ms";
  rig.timers.Advance(milliseconds(1));
  // The timer only starts the verification; its answers arrive as the event loop turns. Waiting
  // for the count alone would return while other reads were still out, so the running flag must
  // have dropped as well.
  ASSERT_TRUE(TurnLoopUntil([&] {
    return WireGuardReads(rig) > before && !rig.controller->runtimeVerificationRunning();
  })) << "no verification after "
      << delay.count() << " ms";
}

void ExpectNoMoreRetries(ControllerTestRig& rig) {
  EXPECT_FALSE(rig.peer.runtime_retry_timer_armed());
  const size_t before = WireGuardReads(rig);
  // Ten minutes is twenty times the longest delay of 30 s, so a retry left over from any schedule
  // would come due. Settling the loop then lets its reads reach the channel and be counted.
  rig.timers.Advance(std::chrono::minutes(10));
  SettleLoop();
  EXPECT_EQ(WireGuardReads(rig), before);
}

// The failure code chooses the schedule. Each one is followed to its end, where no timer may
// remain.
TEST(RuntimeVerification, RetrySchedulesByFailureCode) {
  struct ScheduleCase {
    std::string code;
    std::vector<milliseconds> delays;
  };
  std::vector<milliseconds> broker = {milliseconds(250),  milliseconds(1000),  milliseconds(2000),
                                      milliseconds(5000), milliseconds(10000), milliseconds(15000)};
  // Six rising delays and nine of 30 s make fifteen retries. They add up to 33.25 s plus 270 s, a
  // little over five minutes.
  broker.insert(broker.end(), 9, milliseconds(30000));
  const ScheduleCase cases[] = {
      {"broker_unavailable", broker},
      {"broker_response_timeout", {milliseconds(250), milliseconds(1000), milliseconds(2000)}},
      {"runtime_detection_failed", {milliseconds(250), milliseconds(1000), milliseconds(2000)}},
  };
  for (const ScheduleCase& c : cases) {
    SCOPED_TRACE(c.code);
    ControllerTestRig rig;
    StartPending(rig, c.code);
    // This verification runs at once, fails and arms the first delay, so a schedule of three
    // delays makes four verifications.
    RunTask(rig.controller->RetryRuntimeVerification());
    for (milliseconds delay : c.delays) ExpectRetryAfter(rig, delay);
    ExpectNoMoreRetries(rig);
    // Running out of retries does not settle anything: the verification stays pending.
    EXPECT_TRUE(rig.controller->runtimeVerificationPending());
    // The index ends at the number of delays, 15 for broker_unavailable and 3 for the other two
    // codes.
    EXPECT_EQ(rig.peer.runtime_retry_index(), c.delays.size());
  }
}

TEST(RuntimeVerification, ManualVerificationStartsTheScheduleAgain) {
  ControllerTestRig rig;
  StartPending(rig, "broker_unavailable");
  RunTask(rig.controller->RetryRuntimeVerification());
  ExpectRetryAfter(rig, milliseconds(250));
  ExpectRetryAfter(rig, milliseconds(1000));
  // The index moves on when a delay is armed, not when it fires. Two delays have fired and the
  // third is waiting, which gives 3.
  ASSERT_EQ(rig.peer.runtime_retry_index(), 3u);  // 2 s armed

  // Set so that the test can see a manual verification drop the connection deferred from the
  // launch.
  rig.peer.SetDeferredStartupAutoConnect(true);
  RunTask(rig.controller->RetryRuntimeVerification(VerificationTrigger::kManual));
  EXPECT_FALSE(rig.controller->deferred_startup_auto_connect());
  // The manual verification went back to the start, failed again and armed the 250 ms delay, so
  // the index is 1 and not 4.
  EXPECT_EQ(rig.peer.runtime_retry_index(), 1u);
  EXPECT_EQ(rig.timers.PendingTimers(), 1u);  // the 2 s timer went
  ExpectRetryAfter(rig, milliseconds(250));
  ExpectRetryAfter(rig, milliseconds(1000));
}

TEST(RuntimeVerification, AnsweringRuntimeEndsTheVerification) {
  ControllerTestRig rig;
  StartPending(rig, "broker_unavailable");
  RunTask(rig.controller->RetryRuntimeVerification());
  ExpectRetryAfter(rig, milliseconds(250));

  // The service is up now; WireGuard's kill switch still holds.
  Arrange(rig.wireguard, {.status = Protection(true, true)});
  // OpenVPN becomes idle, so the state expected below comes from WireGuard's protection alone.
  Arrange(rig.openvpn, {});
  rig.openvpn.Script("isAvailable", Up());
  // The 1000 ms retry was armed while the runtime still failed, and it is the first to meet the
  // new answers.
  ExpectRetryAfter(rig, milliseconds(1000));

  const AppController& controller = *rig.controller;
  EXPECT_FALSE(controller.runtimeVerificationPending());
  EXPECT_EQ(controller.runtime_failure_code(), std::nullopt);
  // Success puts the index back to the start of the schedule.
  EXPECT_EQ(rig.peer.runtime_retry_index(), 0u);
  EXPECT_FALSE(rig.peer.runtime_retry_timer_armed());
  // The end of the verification does not mean idle: the load still reports the held kill switch
  // and its message.
  EXPECT_EQ(controller.vpn_status(), VpnStatus::kBlocked);
  EXPECT_EQ(controller.message(), kConnectionInterruptedKillSwitchText);
  EXPECT_TRUE(controller.openVpnAvailable());
  // An explicit disconnect is required: the locations are not refreshed, so the stored
  // selection is not read.
  EXPECT_TRUE(rig.store.ArgumentsOf("read").empty());
  ExpectNoMoreRetries(rig);
}

TEST(RuntimeVerification, IdleRuntimeAfterVerificationReadsTheSelection) {
  ControllerTestRig rig;
  StartPending(rig, "broker_write_failed");
  // The runtime recovers before the first verification, so that single run ends the matter without
  // a retry.
  Arrange(rig.wireguard, {});
  Arrange(rig.openvpn, {});
  RunTask(rig.controller->RetryRuntimeVerification());
  EXPECT_EQ(rig.controller->vpn_status(), VpnStatus::kDisconnected);
  EXPECT_EQ(rig.controller->message(), std::nullopt);
  // With nothing to disconnect, the locations are refreshed and the stored selection is read
  // exactly once. The held kill switch in the test above prevents this.
  EXPECT_EQ(rig.store.ArgumentsOf("read").size(), 1u);
}

TEST(RuntimeVerification, DoesNothingUnlessPendingAndIdle) {
  ControllerTestRig rig;
  // Nothing is pending on a new rig, so the call must return without touching the channel.
  RunTask(rig.controller->RetryRuntimeVerification());
  EXPECT_EQ(WireGuardReads(rig), 0u);

  StartPending(rig, "broker_unavailable");
  rig.peer.SetSigningOut(true);
  // StartPending has already read the connection, so the check compares with this count and not
  // with zero.
  const size_t before = WireGuardReads(rig);
  RunTask(rig.controller->RetryRuntimeVerification());
  EXPECT_EQ(WireGuardReads(rig), before);
  EXPECT_FALSE(rig.peer.runtime_retry_timer_armed());
}

TEST(RuntimeVerification, RetryOfAnEndedSessionDoesNotRun) {
  ControllerTestRig rig;
  StartPending(rig, "broker_unavailable");
  RunTask(rig.controller->RetryRuntimeVerification());
  ASSERT_TRUE(rig.peer.runtime_retry_timer_armed());
  // The epoch changes after the timer was armed, so when it fires it belongs to a session that has
  // ended.
  rig.peer.SetSessionEpoch(rig.controller->session_epoch() + 1);
  const size_t before = WireGuardReads(rig);
  // The full first delay passes, so the retry does come due; it must neither read the runtime nor
  // arm another one.
  rig.timers.Advance(milliseconds(250));
  SettleLoop();
  EXPECT_EQ(WireGuardReads(rig), before);
  EXPECT_FALSE(rig.peer.runtime_retry_timer_armed());
}

// A verification that ends after a sign-in or sign-out still tells the pages it no longer runs.
TEST(RuntimeVerification, EndIsToldEvenAfterASessionChange) {
  ControllerTestRig rig;
  StartPending(rig, "broker_unavailable");
  // A late answer is held until the test releases it, which keeps the verification in the middle
  // of its first read.
  rig.wireguard.Script("isConnected", A::Late());
  AppController& controller = *rig.controller;
  std::vector<bool> running_when_told;
  // The flag is sampled inside each signal, because the pages read it at that moment. Checking
  // only at the end would miss a signal sent before the flag changed.
  QObject::connect(&controller, &AppController::changed,
                   [&] { running_when_told.push_back(controller.runtimeVerificationRunning()); });
  Started verification(controller.RetryRuntimeVerification());
  // Once the read is held, the verification is known to have started and cannot end on its own.
  ASSERT_TRUE(TurnLoopUntil([&] { return rig.wireguard.HeldCount() == 1; }));
  // Exactly one signal so far, and the flag was already true when it was sent.
  ASSERT_EQ(running_when_told, std::vector<bool>{true});

  // The session changes while the read is out, so the verification resumes under an epoch it did
  // not start with.
  rig.peer.SetSessionEpoch(controller.session_epoch() + 1);
  rig.wireguard.TakeHeld("isConnected")->Success(TypedValue(false));
  ASSERT_TRUE(verification.Finish());
  EXPECT_FALSE(controller.runtimeVerificationRunning());
  ASSERT_FALSE(running_when_told.empty());
  // Only the last signal counts: it must come after the flag has dropped, or the pages would go on
  // showing a running verification.
  EXPECT_FALSE(running_when_told.back());
  // The other reads still fail, yet no retry is armed for the session that has ended.
  EXPECT_FALSE(rig.peer.runtime_retry_timer_armed());
}

// Whether the deferred connection at launch is dropped, kept waiting or made (the flag is
// cleared then too).
TEST(RuntimeVerification, DeferredAutoConnectAtLaunch) {
  using Readiness = AppControllerPeer::AutoConnectReadiness;
  struct DeferredCase {
    std::string name;
    // An empty readiness means that everything is in place to connect, so each case changes only
    // what stands in the way.
    Readiness readiness;
    bool verification_pending = false;
    std::optional<VpnProtocol> retained = std::nullopt;
    ScriptedAnswer protection = Protection(false, false);
    // False covers both a connection that was made and one that was dropped, since the flag is
    // cleared either way.
    bool still_deferred = false;
  };
  // The connection keeps waiting while the obstacle may still clear: a session check, an
  // unreadable token store, a pending verification or loading locations. It is dropped when
  // auto-connect is off, a protection is retained, the runtime is another user's or there is no
  // profile to wait for.
  const DeferredCase cases[] = {
      {.name = "ready: connects", .readiness = {}},
      {.name = "auto-connect turned off", .readiness = {.auto_connect_on_launch = false}},
      {.name = "a protection retained", .readiness = {}, .retained = kWireGuard},
      {.name = "the runtime is another user's",
       .readiness = {},
       .protection = Protection(false, false, true)},
      {.name = "no profile, the saved session still being checked",
       .readiness = {.profile_loaded = false, .saved_session_verification_pending = true},
       .still_deferred = true},
      {.name = "no profile, the token store unreadable",
       .readiness = {.profile_loaded = false, .token_store_unreadable = true},
       .still_deferred = true},
      {.name = "no profile and nothing to wait for", .readiness = {.profile_loaded = false}},
      {.name = "the runtime not verified yet",
       .readiness = {},
       .verification_pending = true,
       .still_deferred = true},
      {.name = "the locations still loading",
       .readiness = {.locations_loading = true},
       .still_deferred = true},
  };
  for (const DeferredCase& c : cases) {
    SCOPED_TRACE(c.name);
    ControllerTestRig rig;
    if (c.verification_pending) {
      StartPending(rig, "broker_unavailable");
    } else {
      // Ownership is not set directly. It reaches the controller through the protection status, so
      // a load has to read it first.
      rig.wireguard.Script("networkProtectionStatus", c.protection);
      RunTask(rig.peer.LoadTunnelState(TunnelStateLoad::kCommit));
    }
    // Set after the load, which works out the retained protocol from its own reads.
    rig.peer.SetRetainedProtocol(c.retained);
    rig.peer.ArrangeAutoConnectReadiness(c.readiness);
    rig.peer.SetDeferredStartupAutoConnect(true);
    RunTask(rig.peer.ResumeDeferredStartupAutoConnect());
    EXPECT_EQ(rig.controller->deferred_startup_auto_connect(), c.still_deferred);
  }
}

TEST(ConnectivityEvents, IgnoreWindowNeverShortens) {
  ControllerTestRig rig;
  const int64_t now = rig.clock.UtcMicroseconds();
  rig.peer.IgnoreConnectivityEvents(milliseconds(12000));
  // This window would end 5 s from now, before the 12 s one already set, so the later end stays.
  rig.peer.IgnoreConnectivityEvents(milliseconds(5000));
  EXPECT_EQ(rig.peer.ignore_connectivity_until_us(), now + 12'000'000);
  rig.clock.Advance(milliseconds(8000));
  // At 8 s, another 10 s reaches 18 s, which is past the earlier end at 12 s, so the window is
  // extended.
  rig.peer.IgnoreConnectivityEvents(milliseconds(10000));
  EXPECT_EQ(rig.peer.ignore_connectivity_until_us(), now + 18'000'000);
}

}  // namespace
}  // namespace kivovpn::app::testing
