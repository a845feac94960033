// The application end to end, one scenario per case: the real kivovpn_windows with the driver
// module running the application's own start (controller and tray) beside the real service in a
// lab, the local account service on the client namespace's loopback and real peers in the server
// namespace. Each asserts the exact status sequence, the messages, the traces in order, the
// notifications and that no failure ended at a Detach. Each in a lab and machine root of its own,
// well within a minute.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/core/tests/scenarios/scenario.h"
#include "tools/account-service/request_log.h"
#include "windows/runner/client/window/testing/private_system_bus.h"
#include "windows/runner/common/broker_pipe/broker_endpoint_registry.h"
#include "windows/runner/platform/core/clock.h"
#include "windows/runner/platform/core/manual_reset_event.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/ipc/pipe.h"
#include "windows/runner/platform/network/testing/lab_leak_check.h"
#include "windows/runner/platform/network/testing/network_lab.h"
#include "windows/runner/service/host/tests/service_in_lab.h"
#include "windows/runner/service/wireguard/testing/wireguard_peer.h"

namespace kivovpn::app::scenarios {
namespace {

using account_service::LoggedRequest;
using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

constexpr char kSecondLocationId[] = "ams-1";
constexpr char kBrokerUnavailableText[] =
    "Le service VPN local est indisponible. Fermez puis rouvrez KivoVPN.";

// The account service's requests as "METHOD target status", in order.
Strings Requests(ConnectWorld& world, const std::string& method, const std::string& prefix) {
  Strings found;
  for (const LoggedRequest& request : world.account_service().Log().Entries()) {
    if (request.method == method && request.target.starts_with(prefix)) {
      found.push_back(request.method + " " + request.target + " " + std::to_string(request.status));
    }
  }
  return found;
}

// The arguments of the driver's raw read of the secure store's `key`.
Json SecureStoreRead(const char* key) {
  return {{"channel", "com.kivovpn/windows_secure_store"},
          {"method", "read"},
          {"arguments", {{"key", key}}}};
}

// The client's link loses its carrier for a second (its far end in the internet namespace goes
// down and up), as an unplugged cable would; its addresses and routes stay.
void FlapUplink(Scenario& scenario) {
  const platform::NetworkLab& lab = scenario.world().lab();
  const std::string link = lab.internet_client_link();
  wireguard::testing::InNamespace(lab.internet(), {"ip", "link", "set", "dev", link, "down"});
  scenario.client().peer->RunFor(1s);
  wireguard::testing::InNamespace(lab.internet(), {"ip", "link", "set", "dev", link, "up"});
}

// The migration the resume marker holds; null when there is none.
Json StoredMigration(Scenario& scenario) {
  const Json stored = scenario.Call("channel.invoke", SecureStoreRead("location_migration_state"));
  if (!stored.is_string()) return nullptr;
  const Json marker = Json::parse(stored.get<std::string>(), nullptr, false);
  return marker.is_object() ? marker.value("migration", Json()) : Json("unreadable");
}

bool AdapterGone(ConnectWorld& world) {
  return wireguard::testing::InNamespace(world.lab().client(),
                                         {"ip", "link", "show", host::testing::kAdapterName})
             .find("does not exist") != std::string::npos;
}

// This computer's device revoked from the devices page while the tunnel is up: the tunnel goes,
// the identity with it, and the next connection registers the computer again with a new key.
TEST(ScenarioTest, OwnDeviceRevokedWhileConnectedThenRegisteredAgain) {
  Scenario scenario;
  ASSERT_NO_FATAL_FAILURE(scenario.Build());
  if (::testing::Test::IsSkipped()) return;
  ConnectWorld& world = scenario.world();
  scenario.client().disconnects_at_end = true;
  scenario.Call("controller.initialize");
  ASSERT_FALSE(world.SignIn().empty());
  const size_t start = scenario.Mark();

  scenario.Call("controller.quickConnect");
  Json state = scenario.State();
  ASSERT_EQ(state.value("status", ""), "connected") << state.dump();
  const Json first_device = state.value("currentDeviceId", Json());
  ASSERT_TRUE(first_device.is_string()) << state.dump();
  EXPECT_EQ(world.PingPeer(5s), platform::kErrorSuccess);

  const Json revoked = scenario.Call("controller.revokeCurrentDevice");
  EXPECT_EQ(revoked,
            (Json{{"result", "revoked"}, {"deviceId", first_device}, {"deviceMessage", nullptr}}));
  state = scenario.State();
  EXPECT_EQ(state.value("status", ""), "disconnected") << state.dump();
  EXPECT_EQ(state.value("activeProtocol", Json()), nullptr) << state.dump();
  EXPECT_EQ(state.value("currentDeviceId", Json()), nullptr) << state.dump();
  EXPECT_TRUE(AdapterGone(world));
  EXPECT_NE(world.PingPeer(1s), platform::kErrorSuccess);

  scenario.Call("controller.quickConnect");
  state = scenario.State();
  ASSERT_EQ(state.value("status", ""), "connected") << state.dump();
  const Json second_device = state.value("currentDeviceId", Json());
  EXPECT_TRUE(second_device.is_string() && second_device != first_device) << state.dump();
  EXPECT_EQ(world.PingPeer(5s), platform::kErrorSuccess);

  // Registered, revoked, registered again.
  Strings devices = Requests(world, "POST", "/v1/devices");
  for (const std::string& revocation : Requests(world, "DELETE", "/v1/devices/")) {
    devices.push_back(revocation);
  }
  EXPECT_EQ(devices, (Strings{"POST /v1/devices 201", "POST /v1/devices 201",
                              "DELETE /v1/devices/" + first_device.get<std::string>() + " 204"}));

  const ScenarioRecord record = scenario.Record(start);
  EXPECT_EQ(record.Statuses(), (Strings{"preparing", "connecting", "connected", "disconnecting",
                                        "disconnected", "preparing", "connecting", "connected"}));
  EXPECT_EQ(record.Messages(), std::vector<Json>{nullptr});
  // A disconnect the user asked for shows nothing.
  EXPECT_EQ(record.Notifications(), (Strings{"connected", "connected"}));
  EXPECT_TRUE(record.HasTraces({{"wireguard", "native_connect_acknowledged"},
                                {"api_request", "started", "device_operation"},
                                {"wireguard", "disconnect_started"},
                                {"wireguard", "disconnect_acknowledged"},
                                {"wireguard", "device_enrollment_started"},
                                {"api_request", "started", "devices"},
                                {"wireguard", "api_configuration_received"},
                                {"wireguard", "native_connect_acknowledged"}}));
}

// The service ends the account's sessions: the next connection finds the token refused, and the
// controller ends the local session instead of connecting.
TEST(ScenarioTest, TokenRevokedByTheServiceEndsTheLocalSession) {
  Scenario scenario;
  ASSERT_NO_FATAL_FAILURE(scenario.Build());
  if (::testing::Test::IsSkipped()) return;
  ConnectWorld& world = scenario.world();
  scenario.client().disconnects_at_end = true;
  scenario.Call("controller.initialize");
  ASSERT_FALSE(world.SignIn().empty());
  const size_t start = scenario.Mark();
  ASSERT_EQ(world.account_service().State().RevokeTokens(driver::testing::kLabEmail), 1u);

  scenario.Call("controller.quickConnect");
  // Signed out at once; the tunnel is read again once the connection command has ended.
  const Json state = scenario.WaitForState(
      [](const Json& state) {
        return state.value("signedIn", true) == false &&
               state.value("status", "") == "disconnected";
      },
      20s, "signed out and disconnected");
  EXPECT_EQ(state.value("activeProtocol", Json()), nullptr) << state.dump();
  EXPECT_TRUE(AdapterGone(world));
  // The saved session is gone with it.
  const Json token =
      scenario.Call("channel.invoke", {{"channel", "com.kivovpn/windows_secure_store"},
                                       {"method", "read"},
                                       {"arguments", {{"key", "access_token"}}}});
  EXPECT_EQ(token, nullptr) << token.dump();

  // No controller message: the connection page shows the expiry's card and the sign-in.
  EXPECT_EQ(state.value("message", Json()), nullptr) << state.dump();
  EXPECT_EQ(state.value("enrollmentIssue", Json()),
            (Json{{"title", "Session expirée"},
                  {"message", "Votre session a expiré. Connectez-vous de nouveau."}}));

  // The connection ends in error as the session goes, then the tunnel read again finds nothing.
  const ScenarioRecord record = scenario.Record(start);
  EXPECT_EQ(record.Statuses(), (Strings{"preparing", "error", "disconnected"}));
  EXPECT_EQ(record.Messages(), std::vector<Json>{nullptr});
  EXPECT_EQ(record.Notifications(), (Strings{"important_error"}));
  EXPECT_TRUE(record.HasTraces({{"account", "begin"},
                                {"api_request", "failed", "unauthorized"},
                                {"account", "failed", "unauthorized"},
                                {"account", "finished", "superseded"},
                                {"runtime_state", "startup_wireguard_connected", "false"},
                                {"runtime_state", "startup_openvpn_connected", "false"}}));
  EXPECT_EQ(Requests(world, "POST", "/v1/devices"), Strings{});
}

// The service's endpoint while the service is not up yet: a record that names the service's
// process and a pipe this process serves, taking every client and letting it go. Ended (its
// thread joined) and the service's own record put back as it goes.
class StandInPipe {
 public:
  explicit StandInPipe(host::testing::ServiceInNamespace& service)
      : paths_(service.root().paths()), stop_(platform::ManualResetEvent::Create()) {
    uint32_t error = platform::kErrorSuccess;
    served_ = broker_pipe::ReadBrokerEndpoint(paths_, error);
    EXPECT_TRUE(served_) << error;
    broker_pipe::BrokerEndpointRecord record;
    record.process_id = service.process_id();
    record.random.fill(0x5a);
    server_ = platform::PipeServer::Create(paths_, broker_pipe::FormatBrokerPipeName(record),
                                           platform::PipeSecurity::AnyLocalUser(),
                                           platform::SystemClock(), error);
    EXPECT_TRUE(server_) << error;
    if (!server_ || !stop_ || !served_) return;
    EXPECT_TRUE(broker_pipe::PublishBrokerEndpoint(paths_, record, error)) << error;
    thread_ = std::thread([this] {
      while (server_->Connect(stop_->Handle()) == platform::kErrorSuccess) server_->Disconnect();
    });
  }
  ~StandInPipe() {
    if (thread_.joinable()) {
      stop_->Set();
      thread_.join();
    }
    uint32_t error = platform::kErrorSuccess;
    if (served_) {
      EXPECT_TRUE(broker_pipe::PublishBrokerEndpoint(paths_, *served_, error)) << error;
    }
  }
  StandInPipe(const StandInPipe&) = delete;
  StandInPipe& operator=(const StandInPipe&) = delete;

  bool serving() const { return thread_.joinable(); }

 private:
  const platform::SystemPaths& paths_;
  std::optional<broker_pipe::BrokerEndpointRecord> served_;
  std::unique_ptr<platform::ManualResetEvent> stop_;
  std::unique_ptr<platform::PipeServer> server_;
  std::thread thread_;
};

// Signed in with auto-connect on launch, the program starts before the service serves its pipe:
// the start-up cannot read the runtime, keeps the auto-connect for later and retries on the long
// schedule; once the service serves, a retry finds it and the deferred auto-connect connects.
TEST(ScenarioTest, ServiceStartedLateConnectsOnTheLongScheduleAtLaunch) {
  Scenario scenario;
  ASSERT_NO_FATAL_FAILURE(scenario.Build());
  if (::testing::Test::IsSkipped()) return;
  ConnectWorld& world = scenario.world();
  scenario.Call("controller.initialize");
  ASSERT_FALSE(world.SignIn().empty());
  scenario.Call("controller.setAutoConnectOnLaunch", {{"on", true}});
  // Until the test lets it, the service is not up for the client: its endpoint record names a
  // pipe whose server is not the service's process, which the client refuses at once.
  std::optional<StandInPipe> stand_in;
  ASSERT_TRUE(scenario.RestartClient([&] {
    stand_in.emplace(world.service());
    ASSERT_TRUE(stand_in->serving());
  }));
  scenario.client().disconnects_at_end = true;

  scenario.Call("controller.initialize");
  Json state = scenario.State();
  EXPECT_EQ(state.value("status", ""), "error") << state.dump();
  EXPECT_EQ(state.value("message", Json()), kBrokerUnavailableText) << state.dump();
  EXPECT_EQ(state.value("failureCode", Json()), "broker_unavailable") << state.dump();
  EXPECT_EQ(state.value("deferredStartupAutoConnect", false), true) << state.dump();

  // The start-up's load and the three retries a short schedule would have (0.25, 1 and 2 s) all
  // fail; then the service serves.
  driver::DriverPeer& peer = *scenario.client().peer;
  const auto failed_verification = [](const Json& event) {
    return driver::testing::IsTrace(event, "runtime_state",
                                    "recovery_openvpn_protection_fallback") &&
           event.value("code", Json()) == "unknown";
  };
  size_t from = 0;
  std::optional<size_t> failed;
  for (int load = 0; load < 4; ++load) {
    failed = peer.WaitForEvent(failed_verification, 20s, from);
    ASSERT_TRUE(failed) << "load " << load << " never failed: " << scenario.Record().TraceList();
    from = *failed + 1;
  }
  EXPECT_EQ(scenario.State().value("status", ""), "error");
  stand_in.reset();

  state = scenario.WaitForState(StateHas("status", "connected"), 30s, "connected");
  EXPECT_EQ(state.value("activeProtocol", Json()), "wireguard") << state.dump();
  EXPECT_EQ(state.value("message", Json()), nullptr) << state.dump();
  EXPECT_EQ(state.value("deferredStartupAutoConnect", true), false) << state.dump();
  EXPECT_EQ(world.PingPeer(5s), platform::kErrorSuccess);
  // The next read came after the long schedule's fourth delay, 5 s.
  const std::optional<size_t> read = peer.WaitForEvent(
      [](const Json& event) {
        return driver::testing::IsTrace(event, "runtime_state", "startup_wireguard_connected") &&
               event.value("code", Json()) == "false";
      },
      0s, from);
  ASSERT_TRUE(read);
  EXPECT_GE(peer.event_time(*read) - peer.event_time(*failed), 4500ms);
  EXPECT_FALSE(peer.WaitForEvent(failed_verification, 0s, from));

  const ScenarioRecord record = scenario.Record();
  EXPECT_EQ(record.Statuses(), (Strings{"disconnected", "error", "disconnected", "preparing",
                                        "connecting", "connected"}));
  EXPECT_EQ(record.Messages(), (std::vector<Json>{nullptr, kBrokerUnavailableText, nullptr}));
  // Before the start-up ended nothing is notified.
  EXPECT_EQ(record.Notifications(), (Strings{"connected"}));
  EXPECT_TRUE(record.HasTraces({{"startup", "completed", "verification_pending"},
                                {"startup", "deferred", "runtime_verification_pending"},
                                {"runtime_state", "startup_wireguard_connected", "false"},
                                {"account", "saved_session_verification_succeeded"},
                                {"locations", "completed"},
                                {"account", "completed", "access_allowed"},
                                {"wireguard", "native_connect_acknowledged"}}));
}

// Connected over OpenVPN, the user moves to another location: the service migrates the device in
// steps. The program quits while the migration drains; started again, it resumes from the marker
// it left, finishes, and the next connection is on the new location.
TEST(ScenarioTest, OpenVpnMigrationQuitMidwayResumesFromTheMarker) {
  Scenario scenario;
  ASSERT_NO_FATAL_FAILURE(scenario.Build({.openvpn_server = true,
                                          .more_locations = {{.id = kSecondLocationId,
                                                              .city = "Amsterdam",
                                                              .country_code = "NL",
                                                              .display_name = "Amsterdam 1",
                                                              .ipv6 = false}}}));
  if (::testing::Test::IsSkipped()) return;
  ConnectWorld& world = scenario.world();
  scenario.Call("controller.initialize");
  scenario.Call("controller.setKillSwitch", {{"on", false}});
  scenario.Call("controller.setProtocolPreference", {{"preference", "openvpn"}});
  ASSERT_FALSE(world.SignIn().empty());
  const size_t start = scenario.Mark();
  scenario.Call("controller.quickConnect");
  Json state = scenario.State();
  ASSERT_EQ(state.value("status", ""), "connected") << state.dump();
  ASSERT_EQ(state.value("activeProtocol", Json()), "openvpn") << state.dump();
  ASSERT_EQ(state.value("connectedLocation", Json()), driver::testing::kLabLocationId);

  EXPECT_EQ(scenario.Call("controller.prepareLocationChange", {{"locationId", kSecondLocationId}}),
            "confirmationRequired");
  scenario.Call("controller.confirmPreparedLocationChange");
  state = scenario.State();
  EXPECT_EQ(state.value("status", ""), "disconnected") << state.dump();
  EXPECT_EQ(state.value("migrationStatus", Json()), "draining") << state.dump();
  EXPECT_EQ(state.value("migrationProgress", Json()), "Retrait de l’accès à Frankfurt 1…")
      << state.dump();
  const Json marker = StoredMigration(scenario);
  EXPECT_EQ(marker.value("target", Json()), kSecondLocationId) << marker.dump();
  EXPECT_EQ(marker.value("device", Json()), state.value("currentDeviceId", Json()));

  const ScenarioRecord first = scenario.Record(start);
  EXPECT_EQ(first.Statuses(),
            (Strings{"preparing", "connecting", "connected", "disconnecting", "disconnected"}));
  EXPECT_EQ(first.Messages(), std::vector<Json>{nullptr});
  EXPECT_EQ(first.Notifications(), (Strings{"connected"}));
  // Down for the move, then the migration asked for.
  EXPECT_TRUE(first.HasTraces({{"openvpn", "native_connect_acknowledged"},
                               {"openvpn", "disconnect_started"},
                               {"openvpn", "disconnect_acknowledged"},
                               {"api_request", "started", "device_operation"}}));

  // Quit midway: the service has not reached the end (one step per poll, every 2 s).
  ASSERT_TRUE(scenario.RestartClient());
  EXPECT_LE(Requests(world, "GET", "/v1/devices/").size(), 1u);
  scenario.client().disconnects_at_end = true;
  scenario.Call("controller.initialize");
  state = scenario.WaitForState(
      StateHas("migrationProgress", "Serveur modifié. Vous pouvez maintenant vous connecter."), 20s,
      "finished the migration");
  EXPECT_EQ(state.value("status", ""), "disconnected") << state.dump();
  EXPECT_EQ(state.value("selectedLocation", Json()), kSecondLocationId) << state.dump();
  EXPECT_EQ(state.value("migrationStatus", Json()), nullptr) << state.dump();
  EXPECT_EQ(StoredMigration(scenario), nullptr);

  scenario.Call("controller.quickConnect");
  state = scenario.State();
  ASSERT_EQ(state.value("status", ""), "connected") << state.dump();
  EXPECT_EQ(state.value("activeProtocol", Json()), "openvpn") << state.dump();
  EXPECT_EQ(state.value("connectedLocation", Json()), kSecondLocationId) << state.dump();
  EXPECT_EQ(world.PingOpenVpnServer(5s), platform::kErrorSuccess);

  const ScenarioRecord second = scenario.Record();
  EXPECT_EQ(second.Statuses(), (Strings{"disconnected", "preparing", "connecting", "connected"}));
  EXPECT_EQ(second.Messages(), std::vector<Json>{nullptr});
  EXPECT_EQ(second.Notifications(), (Strings{"connected"}));
  // The saved session back, the marker's migration polled to its end, the device list read again
  // and the connection over OpenVPN.
  EXPECT_TRUE(second.HasTraces({{"account", "saved_session_verification_succeeded"},
                                {"devices", "completed"},
                                {"api_request", "started", "device_operation"},
                                {"api_request", "started", "device_operation"},
                                {"devices", "completed"},
                                {"account", "completed", "access_allowed"},
                                {"openvpn", "native_connect_acknowledged"}}));
}

// Signed in and connected over WireGuard with the kill switch, the uplink goes down and up again
// once the 12 s after the connect are over: the network's return rebuilds the tunnel. Then the
// user signs out and quits.
TEST(ScenarioTest, UplinkFlapReconnectsThenSignOutAndQuit) {
  Scenario scenario;
  ASSERT_NO_FATAL_FAILURE(scenario.Build());
  if (::testing::Test::IsSkipped()) return;
  ConnectWorld& world = scenario.world();
  scenario.Call("controller.initialize");
  scenario.Call("controller.setKillSwitch", {{"on", true}});
  ASSERT_FALSE(world.SignIn().empty());
  const size_t start = scenario.Mark();
  scenario.Call("controller.quickConnect");
  ASSERT_EQ(scenario.State().value("status", ""), "connected");
  EXPECT_EQ(world.PingPeer(5s), platform::kErrorSuccess);

  // Our own tunnel's coming up is absorbed for 12 s; the flap comes after.
  scenario.client().peer->RunFor(12500ms);
  const size_t flap = scenario.Mark();
  FlapUplink(scenario);
  const std::optional<size_t> left = scenario.client().peer->WaitForEvent(
      [](const Json& event) {
        return event.value("event", "") == "changed" && event.value("status", "") != "connected";
      },
      15s, flap);
  ASSERT_TRUE(left) << "the tunnel was not rebuilt: " << scenario.Record(flap).TraceList();
  Json state = scenario.WaitForState(StateHas("status", "connected"), 30s, "connected again");
  EXPECT_EQ(state.value("activeProtocol", Json()), "wireguard") << state.dump();
  EXPECT_EQ(state.value("message", Json()), nullptr) << state.dump();
  EXPECT_EQ(world.PingPeer(5s), platform::kErrorSuccess);

  const Json signed_out = scenario.Call("session.signOut");
  EXPECT_EQ(signed_out.value("signedOut", false), true) << signed_out.dump();
  state = scenario.State();
  EXPECT_EQ(state.value("status", ""), "disconnected") << state.dump();
  EXPECT_TRUE(AdapterGone(world));

  // The rebuilt tunnel is announced again; the sign-out's disconnect is the user's and silent.
  const ScenarioRecord record = scenario.Record(start);
  EXPECT_EQ(record.Statuses(),
            (Strings{"preparing", "connecting", "connected", "preparing", "connecting", "connected",
                     "disconnecting", "disconnected"}));
  EXPECT_EQ(record.Messages(), std::vector<Json>{nullptr});
  EXPECT_EQ(record.Notifications(), (Strings{"connected", "connected"}));
  // Our own tunnel's arrival is ignored, the flap's return is not.
  EXPECT_TRUE(record.HasTraces({{"wireguard", "native_connect_started"},
                                {"reconnect", "received", "network_available"},
                                {"reconnect", "ignored", "network_available"},
                                {"wireguard", "native_connect_acknowledged"},
                                {"tray", "notification", "connected"},
                                {"reconnect", "received", "network_available"},
                                {"reconnect", "scheduled", "wireguard"},
                                {"reconnect", "attempt_started", "wireguard"},
                                {"wireguard", "network_protection_prepare_succeeded"},
                                {"tray", "notification", "connected"},
                                {"reconnect", "attempt_finished", "connected"},
                                {"wireguard", "disconnect_started"},
                                {"wireguard", "disconnect_acknowledged"}}));
  ASSERT_NO_FATAL_FAILURE(scenario.Quit());
}

// Connected over WireGuard with the kill switch, the user moves to another location: the tunnel is
// suspended under the kill switch, the device registered for the new location and the tunnel
// rebuilt there; nothing but the tunnel's own datagrams leaves the client meanwhile.
TEST(ScenarioTest, WireGuardLocationChangeLeaksNothingWhileSuspended) {
  Scenario scenario;
  ASSERT_NO_FATAL_FAILURE(scenario.Build({.more_locations = {{.id = kSecondLocationId,
                                                              .city = "Amsterdam",
                                                              .country_code = "NL",
                                                              .display_name = "Amsterdam 1",
                                                              .ipv6 = false}}}));
  if (::testing::Test::IsSkipped()) return;
  ConnectWorld& world = scenario.world();
  scenario.client().disconnects_at_end = true;
  scenario.Call("controller.initialize");
  scenario.Call("controller.setKillSwitch", {{"on", true}});
  ASSERT_FALSE(world.SignIn().empty());
  const size_t start = scenario.Mark();
  scenario.Call("controller.quickConnect");
  ASSERT_EQ(scenario.State().value("connectedLocation", Json()), driver::testing::kLabLocationId);

  uint32_t error = platform::kErrorSuccess;
  const std::unique_ptr<platform::LabLeakCheck> leak_check =
      platform::LabLeakCheck::Start(world.lab(), error);
  ASSERT_TRUE(leak_check) << error;
  EXPECT_EQ(scenario.Call("controller.prepareLocationChange", {{"locationId", kSecondLocationId}}),
            "confirmationRequired");
  scenario.Call("controller.confirmPreparedLocationChange");
  const Json state = scenario.State();
  ASSERT_EQ(state.value("status", ""), "connected") << state.dump();
  EXPECT_EQ(state.value("activeProtocol", Json()), "wireguard") << state.dump();
  EXPECT_EQ(state.value("connectedLocation", Json()), kSecondLocationId) << state.dump();
  EXPECT_EQ(state.value("message", Json()), nullptr) << state.dump();
  EXPECT_EQ(world.PingPeer(5s), platform::kErrorSuccess);
  EXPECT_TRUE(leak_check->NothingLeaks(wireguard::testing::IsDatagramToPeer));

  // The move is the user's: only the two arrivals are announced.
  const ScenarioRecord record = scenario.Record(start);
  EXPECT_EQ(record.Statuses(), (Strings{"preparing", "connecting", "connected", "disconnecting",
                                        "disconnected", "preparing", "connecting", "connected"}));
  EXPECT_EQ(record.Messages(), std::vector<Json>{nullptr});
  EXPECT_EQ(record.Notifications(), (Strings{"connected", "connected"}));
  // Suspended under the kill switch's protection, then registered for the new location.
  EXPECT_TRUE(record.HasTraces({{"wireguard", "native_connect_acknowledged"},
                                {"tray", "notification", "connected"},
                                {"wireguard", "network_protection_prepare_succeeded"},
                                {"account", "completed", "access_allowed"},
                                {"wireguard", "device_enrollment_started"},
                                {"api_request", "started", "devices"},
                                {"wireguard", "native_connect_acknowledged"},
                                {"tray", "notification", "connected"}}));
  EXPECT_EQ(Requests(world, "POST", "/v1/devices"),
            (Strings{"POST /v1/devices 201", "POST /v1/devices 201"}));
}

// A saved session with auto-connect on launch connects at start; the machine then wakes up
// (logind's PrepareForSleep(false) on a bus of the test's own, standing in for the system bus):
// the tunnel is rebuilt. The same signal from another sender changes nothing.
TEST(ScenarioTest, SavedSessionAutoConnectsThenReconnectsAfterWakeUp) {
  Scenario scenario;
  ASSERT_NO_FATAL_FAILURE(scenario.Build());
  if (::testing::Test::IsSkipped()) return;
  ConnectWorld& world = scenario.world();
  scenario.Call("controller.initialize");
  scenario.Call("controller.setKillSwitch", {{"on", true}});
  ASSERT_FALSE(world.SignIn().empty());
  scenario.Call("controller.setAutoConnectOnLaunch", {{"on", true}});
  client::testing::PrivateSystemBus bus;
  ASSERT_TRUE(scenario.RestartClient([&] {
    std::string reason;
    ASSERT_TRUE(bus.Start(world.service().root().path(), reason)) << reason;
    // The program's environment is this process's.
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().toUtf8());
  }));
  qunsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  scenario.client().disconnects_at_end = true;

  scenario.Call("controller.initialize");
  Json state = scenario.State();
  ASSERT_EQ(state.value("status", ""), "connected") << state.dump();
  EXPECT_EQ(world.PingPeer(5s), platform::kErrorSuccess);
  // Wake-ups within 12 s of the connect are absorbed; this one comes after.
  scenario.client().peer->RunFor(12500ms);
  const size_t stranger = scenario.Mark();
  ASSERT_TRUE(bus.SendPrepareForSleepAsStranger(false));
  scenario.client().peer->RunFor(4s);
  // The health checks still notify; the status stays connected.
  const Strings after_stranger = scenario.Record(stranger).Statuses();
  EXPECT_TRUE(after_stranger.empty() || after_stranger == Strings{"connected"})
      << scenario.Record().TraceList();
  ASSERT_TRUE(bus.SendPrepareForSleepAsLogind(false));
  const std::optional<size_t> left = scenario.client().peer->WaitForEvent(
      [](const Json& event) {
        return event.value("event", "") == "changed" && event.value("status", "") != "connected";
      },
      15s, stranger);
  ASSERT_TRUE(left) << "the tunnel was not rebuilt: " << scenario.Record(stranger).TraceList();
  state = scenario.WaitForState(StateHas("status", "connected"), 30s, "connected again");
  EXPECT_EQ(state.value("message", Json()), nullptr) << state.dump();
  EXPECT_EQ(world.PingPeer(5s), platform::kErrorSuccess);

  const ScenarioRecord record = scenario.Record();
  EXPECT_EQ(record.Statuses(), (Strings{"disconnected", "preparing", "connecting", "connected",
                                        "preparing", "connecting", "connected"}));
  EXPECT_EQ(record.Messages(), std::vector<Json>{nullptr});
  EXPECT_EQ(record.Notifications(), (Strings{"connected", "connected"}));
  // The saved session proven before the launch's connection; one wake-up heard, logind's.
  EXPECT_TRUE(record.HasTraces({{"tray", "available"},
                                {"account", "saved_session_verification_succeeded"},
                                {"account", "completed", "access_allowed"},
                                {"wireguard", "native_connect_acknowledged"},
                                {"tray", "notification", "connected"},
                                {"reconnect", "received", "system_resumed"},
                                {"reconnect", "scheduled", "wireguard"},
                                {"reconnect", "attempt_started", "wireguard"},
                                {"tray", "notification", "connected"},
                                {"reconnect", "attempt_finished", "connected"}}));
  size_t wake_ups = 0;
  for (const Json& event : scenario.client().peer->events()) {
    wake_ups += driver::testing::IsTrace(event, "reconnect", "received") &&
                event.value("code", Json()) == "system_resumed";
  }
  EXPECT_EQ(wake_ups, 1u);
}

}  // namespace
}  // namespace kivovpn::app::scenarios
