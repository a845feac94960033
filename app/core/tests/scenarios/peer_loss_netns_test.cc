// The peer lost for real: the real kivovpn_windows with the driver running the application's own
// start, connected over WireGuard with the kill switch to the lab's peer and pinging through the
// tunnel, when the peer's link in the server namespace goes down. The service tells the tunnel
// gone only after four minutes of unanswered traffic; from then the health check blocks, and the
// automatic reconnect's attempts fail while nothing but the tunnel's own datagrams leaves the
// client. The link back, the next attempt connects. About five minutes, on its own.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/core/tests/scenarios/scenario.h"
#include "app/testing/driver/testing/lab_loss.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/network/testing/lab_leak_check.h"
#include "windows/runner/platform/network/testing/network_lab.h"
#include "windows/runner/service/wireguard/testing/wireguard_peer.h"

namespace kivovpn::app::scenarios {
namespace {

using driver::testing::PeerLink;
using driver::testing::TunnelPinger;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
using Strings = std::vector<std::string>;

constexpr char kInterruptedText[] =
    "La connexion VPN s’est interrompue. Le kill switch bloque toujours le trafic réseau.";
constexpr char kReconnectFailedText[] =
    "La reconnexion automatique a échoué. Le kill switch bloque toujours le trafic réseau.";
// The service's rule for a peer that vanished: outgoing traffic unanswered for four minutes.
constexpr std::chrono::seconds kStallLimit{240};
// Then at most two health ticks of 4 s, and the exchanges around them.
constexpr std::chrono::seconds kLossNoticeBound{kStallLimit + 30s};
// The first attempt comes 3 s after the loss and waits up to 20 s for the peer's handshake.
constexpr std::chrono::seconds kFailedAttemptBound{45};
// The second comes 6 s after the first; the handshake answers at once.
constexpr std::chrono::seconds kReconnectBound{30};

bool IsChange(const Json& event, const char* status) {
  return event.value("event", "") == "changed" && event.value("status", "") == status;
}

TEST(PeerLossTest, AttemptsFailBlockedWhileThePeerIsGoneThenTheNextOneConnects) {
  Scenario scenario;
  ASSERT_NO_FATAL_FAILURE(scenario.Build());
  if (::testing::Test::IsSkipped()) return;
  ConnectWorld& world = scenario.world();
  driver::DriverPeer& peer = *scenario.client().peer;
  scenario.client().disconnects_at_end = true;
  scenario.Call("controller.initialize");
  scenario.Call("controller.setKillSwitch", {{"on", true}});
  ASSERT_FALSE(world.SignIn().empty());
  scenario.Call("controller.quickConnect");
  ASSERT_EQ(scenario.State().value("status", ""), "connected");
  ASSERT_EQ(world.PingPeer(5s), platform::kErrorSuccess);

  uint32_t error = platform::kErrorSuccess;
  const std::unique_ptr<platform::LabLeakCheck> leak_check =
      platform::LabLeakCheck::Start(world.lab(), error);
  ASSERT_TRUE(leak_check) << error;
  // Traffic through the tunnel all along: what the service's rule counts as unanswered.
  const TunnelPinger pinger(world.lab(), 200ms);
  const size_t loss = scenario.Mark();
  PeerLink link(world.lab());
  const Steady::time_point down_at = Steady::now();
  ASSERT_TRUE(link.Down());

  const std::optional<size_t> blocked = peer.WaitForEvent(
      [](const Json& event) { return IsChange(event, "blocked"); }, kLossNoticeBound, loss);
  ASSERT_TRUE(blocked) << "the loss was never noticed: " << scenario.Record(loss).TraceList();
  EXPECT_GE(peer.event_time(*blocked) - down_at, kStallLimit);
  EXPECT_EQ(peer.events()[*blocked].value("message", Json()), kInterruptedText);
  // Only the tunnel's own datagrams to the peer leave the client while the attempts fail.
  EXPECT_TRUE(leak_check->NothingLeaks(wireguard::testing::IsDatagramToPeer));

  const std::optional<size_t> failed = peer.WaitForEvent(
      [](const Json& event) {
        return driver::testing::IsTrace(event, "reconnect", "attempt_finished");
      },
      kFailedAttemptBound, *blocked);
  ASSERT_TRUE(failed) << "no attempt ended: " << scenario.Record(loss).TraceList();
  Json state = scenario.State();
  EXPECT_EQ(state.value("status", ""), "blocked") << state.dump();
  EXPECT_EQ(state.value("message", Json()), kReconnectFailedText) << state.dump();
  EXPECT_EQ(state.value("retainedProtocol", Json()), "wireguard") << state.dump();
  EXPECT_EQ(state.value("automaticReconnectAttempts", 0), 1) << state.dump();
  EXPECT_EQ(state.value("automaticReconnectScheduled", false), true) << state.dump();
  EXPECT_NE(world.PingPeer(1s), platform::kErrorSuccess);

  ASSERT_TRUE(link.Up());
  const std::optional<size_t> connected = peer.WaitForEvent(
      [](const Json& event) { return IsChange(event, "connected"); }, kReconnectBound, *failed);
  ASSERT_TRUE(connected) << "never connected again: " << scenario.Record(loss).TraceList();
  state = scenario.WaitForState(StateHas("automaticReconnectRunning", false), 10s,
                                "done with the attempt");
  EXPECT_EQ(state.value("status", ""), "connected") << state.dump();
  EXPECT_EQ(state.value("message", Json()), nullptr) << state.dump();
  EXPECT_EQ(state.value("activeProtocol", Json()), "wireguard") << state.dump();
  EXPECT_EQ(state.value("automaticReconnectAttempts", -1), 0) << state.dump();
  EXPECT_EQ(state.value("automaticReconnectScheduled", true), false) << state.dump();
  EXPECT_EQ(world.PingPeer(5s), platform::kErrorSuccess);

  const ScenarioRecord record = scenario.Record(loss);
  // The health checks notify while the tunnel is still thought up: the record starts connected.
  EXPECT_EQ(record.Statuses(), (Strings{"connected", "blocked", "preparing", "connecting",
                                        "blocked", "preparing", "connecting", "connected"}));
  EXPECT_EQ(record.Messages(),
            (std::vector<Json>{nullptr, kInterruptedText, nullptr, kReconnectFailedText, nullptr}));
  // "VPN déconnecté" once, when the tunnel is found gone; the failed attempt shows nothing more;
  // "VPN connecté" when it is back.
  EXPECT_EQ(record.Notifications(), (Strings{"unexpected_disconnection", "connected"}));
  EXPECT_TRUE(record.HasTraces({{"reconnect", "tunnel_missed", "wireguard"},
                                {"reconnect", "tunnel_lost", "wireguard"},
                                {"tray", "notification", "unexpected_disconnection"},
                                {"reconnect", "scheduled", "wireguard"},
                                {"reconnect", "attempt_started", "wireguard"},
                                {"reconnect", "attempt_failed", "tunnel_handshake_timeout"},
                                // The next one armed as the failed one ends.
                                {"reconnect", "scheduled", "wireguard"},
                                {"reconnect", "attempt_finished", "blocked"},
                                {"reconnect", "attempt_started", "wireguard"},
                                {"tray", "notification", "connected"},
                                {"reconnect", "attempt_finished", "connected"}}));
}

}  // namespace
}  // namespace kivovpn::app::scenarios
