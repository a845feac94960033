/*
 * Checks how a session turns the engine's events and log lines into its flags, status code and
 * progress record, without a server or a tunnel. The flag rules are run as a table on
 * UpdateConnectionFlags alone. The other tests feed a Client by hand on the test's own thread,
 * through Log, Event, the AdapterEvents queue and the transport callbacks, and then read back what
 * it recorded.
 */
#include "windows/runner/service/openvpn/openvpn_session.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "windows/runner/platform/core/fakes/clock_fake.h"
#include "windows/runner/service/network/command_control.h"

namespace kivovpn::openvpn {
namespace {

TEST(UpdateConnectionFlags, FollowsTheEventTable) {
  struct Case {
    std::string_view name;
    bool error;
    bool fatal;
    EventUse use;
    SessionFlags before;
    bool connected;  // after
    bool finished;   // after
  };
  constexpr SessionFlags kUp{true, false};
  constexpr SessionFlags kDown{false, false};
  constexpr SessionFlags kOver{false, true};
  constexpr EventUse kUsable = EventUse::kUsable;
  // CONNECTED and RECONNECTING treat an earlier end differently. From kOver, where finished is
  // true, a plain CONNECTED gives connected true and finished false, while a plain RECONNECTING
  // leaves finished true. With error or fatal set, every row ends at connected false and finished
  // true, whatever the name.
  constexpr Case kCases[] = {
      {"CONNECTED", false, false, kUsable, kOver, true, false},
      {"CONNECTED", true, false, kUsable, kDown, false, true},
      {"CONNECTED", false, true, kUsable, kUp, false, true},
      {"CONNECTED", false, false, EventUse::kUnusable, kDown, false, true},
      {"RECONNECTING", false, false, kUsable, kUp, false, false},
      {"RECONNECTING", false, false, kUsable, kOver, false, true},
      {"RECONNECTING", true, false, kUsable, kUp, false, true},
      {"DISCONNECTED", false, false, kUsable, kUp, false, true},
      {"PAUSE", false, false, kUsable, kUp, false, false},
      {"PAUSE", false, true, kUsable, kUp, false, true},
      {"RESUME", false, false, kUsable, kUp, false, false},
      {"RESUME", true, false, kUsable, kDown, false, true},
      // Any other name only when it carries a failure.
      {"INFO", false, false, kUsable, kUp, true, false},
      {"ASSIGN_IP", false, false, kUsable, kDown, false, false},
      {"INFO", true, false, kUsable, kUp, false, true},
      {"AUTH_FAILED", true, true, kUsable, kDown, false, true},
      {"KEEPALIVE_TIMEOUT", false, true, kUsable, kUp, false, true},
  };
  for (const Case& c : kCases) {
    SessionFlags flags = c.before;
    UpdateConnectionFlags(flags, c.name, c.error, c.fatal, c.use);
    EXPECT_EQ(flags.connected, c.connected) << c.name << " " << c.error << c.fatal;
    EXPECT_EQ(flags.finished, c.finished) << c.name << " " << c.error << c.fatal;
  }
}

ovpn::ClientEvent MakeEvent(std::string_view name, std::string info = {}, bool error = false,
                            bool fatal = false) {
  ovpn::ClientEvent event;
  event.name = std::string(name);
  event.info = std::move(info);
  event.error = error;
  event.fatal = fatal;
  return event;
}

// A session's client as the worker thread sees it, with protections that can bind nothing (an
// unprivileged process), so every CONNECTED goes down the failure path.
class SessionClient : public ::testing::Test {
 protected:
  static protection::NetworkProtectionEnvironment Unprivileged() {
    protection::NetworkProtectionEnvironment env;
    env.process_mode = [] { return service::ProcessMode::kNotPrivileged; };
    return env;
  }
  // Copies the flags under the session mutex, so a check can follow without holding it.
  SessionFlags Flags() {
    std::lock_guard lock(client_->session_mutex());
    return client_->flags();
  }

  platform::FakeClock clock_;
  OpenVpnStatus status_;
  protection::NetworkProtection protection_{Unprivileged()};
  // Built after clock_, status_ and protection_, which it works on, and so destroyed before them.
  // With a null factory there is no tunnel setup to be made here.
  std::unique_ptr<Client> client_ = std::make_unique<Client>(
      SessionEnvironment{clock_, status_, protection_, nullptr}, protection::NetworkProtectionSettings{});
  // Binds the client's progress record to the test's thread, as the worker does for its own;
  // without it a code set in status_ would leave first_error at "none". It comes after client_
  // because it points into it.
  network::ScopedEngineProgress bound_{&client_->progress()};
};

TEST_F(SessionClient, ALogLineRaisesTheStageAndSetsTheStatusIndependently) {
  struct Case {
    std::string line;
    uint32_t stage;
    std::string_view status;  // "" keeps the start value
  };
  // The adapter rule takes its two texts in either order and looks for SUCCEEDED before FAILED:
  // "Open TAP device FAILED after SUCCEEDED" gives stage 1 and kAdapterOpened. "Connecting to "
  // must open the line, its last blank included. "Session is ACTIVE" must end it, with one newline
  // allowed but not two.
  const Case cases[] = {
      {"Open TAP device \"kivovpn0\" PATH=\"/dev/net/tun\" SUCCEEDED", 1, kAdapterOpened},
      {"Open TAP device \"kivovpn0\" PATH=\"/dev/net/tun\" FAILED", 0, kAdapterFailed},
      {"SUCCEEDED Open TAP device", 1, kAdapterOpened},
      {"Open TAP devic SUCCEEDED", 0, ""},
      {"Connecting to [198.18.2.2]:1194 (198.18.2.2) via UDPv4", 2, ""},
      {"Connecting to ", 2, ""},
      {"Connecting to", 0, ""},
      {" Connecting to [198.18.2.2]:1194", 0, ""},
      {"Session is ACTIVE", 4, ""},
      {"Session is ACTIVE\n", 4, ""},
      {"Session is ACTIVE\n\n", 0, ""},
      {"Session is ACTIVE ", 0, ""},
      {"Session is ACTIVE on key 0", 0, ""},
      {"Contacting 198.18.2.2:1194 via UDP", 0, kTransportStarted},
      {"UDP link remote: [AF_INET]198.18.2.2:1194", 0, kTransportStarted},
      // The first status rule that matches wins.
      {"Contacting Open TAP device FAILED", 0, kTransportStarted},
      {"Open TAP device FAILED after SUCCEEDED", 1, kAdapterOpened},
      {"TLS handshake on key 0: peer CN=server", 0, ""},
  };
  for (const Case& c : cases) {
    OpenVpnStatus status;
    // Fresh objects for each line: the record keeps the highest stage, so a 4 from one row would
    // hide the 0 expected of a later one.
    Client client(SessionEnvironment{clock_, status, protection_, nullptr}, {});
    // A start value that no row expects a log line to set, so an untouched status shows.
    status.Set(kNoServerResponse);
    client.Log(c.line);
    EXPECT_EQ(network::CopyEngineProgress(client.progress()).highest_stage, c.stage) << c.line;
    EXPECT_EQ(status.Last(), c.status.empty() ? kNoServerResponse : c.status) << c.line;
  }
}

TEST_F(SessionClient, AConnectedEventWithoutAKnownAdapterStopsTheSession) {
  client_->command_control()->deadline = clock_.NowMs() + kSessionDeadlineMs;
  // Goes straight to Event, past the AdapterEvents queue, so no adapter index has been stored. The
  // event and its stage are still recorded and the deadline is still cleared; the failure shows in
  // the flags, the status and first_error.
  client_->Event(MakeEvent(ovpn::kEventConnected, "198.18.2.2:1194 (198.18.2.2) via UDPv4"));
  EXPECT_EQ(status_.Last(), kNetworkProtectionFailed);
  EXPECT_FALSE(Flags().connected);
  EXPECT_TRUE(Flags().finished);
  EXPECT_EQ(client_->command_control()->deadline.load(), 0u);
  const network::EngineProgressSnapshot progress = network::CopyEngineProgress(client_->progress());
  EXPECT_EQ(progress.last_event, "CONNECTED");
  EXPECT_EQ(progress.highest_stage, network::kEngineStageConnected);
  EXPECT_EQ(progress.first_error, "network_protection_failed");
}

TEST_F(SessionClient, TheEventQueueGivesTheAdapterBeforeTheClientSeesConnected) {
  AdapterEvents events(*client_);
  ovpn::ClientEvent connected = MakeEvent(ovpn::kEventConnected);
  connected.vpn_interface_index = 7;
  // Only CONNECTED carries the adapter.
  ovpn::ClientEvent assign = MakeEvent(ovpn::kEventAssignIp, "10.8.0.2");
  assign.vpn_interface_index = 9;
  events.AddEvent(assign);
  EXPECT_EQ(client_->adapter_luid(), 0u);
  // The queue stores the index 7 and then passes the event on; in the other order the client would
  // handle CONNECTED with the adapter still at 0.
  events.AddEvent(connected);
  EXPECT_EQ(client_->adapter_luid(), 7u);
  // The adapter is known, but the protections refuse to bind: the same failure.
  EXPECT_EQ(status_.Last(), kNetworkProtectionFailed);
  EXPECT_TRUE(Flags().finished);
  EXPECT_EQ(network::CopyEngineProgress(client_->progress()).last_event, "CONNECTED");

  // Both values mean that there is no adapter. The 7 stored above must give way to 0, and
  // kNoInterfaceIndex must not be kept as if it were an index.
  for (const uint32_t none : {0u, ovpn::kNoInterfaceIndex}) {
    connected.vpn_interface_index = none;
    events.AddEvent(connected);
    EXPECT_EQ(client_->adapter_luid(), 0u) << none;
  }
}

TEST_F(SessionClient, ReconnectingTakesTheTunnelDownWithoutEndingTheSession) {
  {
    std::lock_guard lock(client_->session_mutex());
    client_->flags().connected = true;
  }
  client_->Event(MakeEvent(ovpn::kEventReconnecting, "KEEPALIVE_TIMEOUT"));
  EXPECT_FALSE(Flags().connected);
  EXPECT_FALSE(Flags().finished);
  // The reconnect gets a full new deadline. The fake clock does not move between the call and this
  // check, so the sum is exact.
  EXPECT_EQ(client_->command_control()->deadline.load(), clock_.NowMs() + kSessionDeadlineMs);
  EXPECT_EQ(network::CopyEngineProgress(client_->progress()).reconnects, 1u);
  EXPECT_EQ(status_.Last(), kConnectionFailed);  // not a failure

  // An INFO changes nothing; a fatal failure ends the session with its mapped code.
  client_->Event(MakeEvent(ovpn::kEventInfo, "OPEN_URL:https://example.invalid"));
  EXPECT_EQ(network::CopyEngineProgress(client_->progress()).last_event, "RECONNECTING");
  EXPECT_FALSE(Flags().finished);
  // The message is empty, so the code comes from the event's name.
  client_->Event(MakeEvent(ovpn::kEventAuthFailed, "", true, true));
  EXPECT_TRUE(Flags().finished);
  EXPECT_EQ(status_.Last(), kTlsHandshakeFailed);
  EXPECT_EQ(network::CopyEngineProgress(client_->progress()).first_error,
            "openvpn_tls_handshake_failed");
}

TEST_F(SessionClient, TheTransportsSocketAndPacketsAreCounted) {
  // Returns true even with -1 in place of a socket; what the call leaves behind here is the
  // progress code in the status.
  EXPECT_TRUE(client_->SocketProtect(-1, "198.18.2.2", false));
  EXPECT_EQ(status_.Last(), kTransportStarted);
  client_->OnTransportEvent(ovpn::TransportEvent::kPeerReady);
  client_->OnTransportEvent(ovpn::TransportEvent::kPacketReceived);
  const network::EngineProgressSnapshot progress = network::CopyEngineProgress(client_->progress());
  EXPECT_TRUE(progress.peer_ready);
  EXPECT_EQ(progress.packets_received, 1u);
  EXPECT_EQ(progress.first_error, "none");  // a progress code is no error
}

}  // namespace
}  // namespace kivovpn::openvpn
