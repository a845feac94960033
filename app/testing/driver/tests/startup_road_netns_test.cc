// The controller's start-up on the real road: the real kivovpn_windows with the driver as its
// data/app.so, installed and signed beside the real kivovpn-service in a lab's client namespace,
// drawing offscreen. Each case arranges the runtime through the client itself (the driver's raw
// channel calls), or beside it, before the controller starts, and compares the state the start-up
// derived. The lab, the service, the peers and every client go also when a case fails.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/core/controller_texts.h"
#include "app/testing/driver/driver_peer.h"
#include "app/testing/driver/testing/driver_client.h"
#include "windows/runner/common/broker_pipe/broker_endpoint_registry.h"
#include "windows/runner/platform/core/clock.h"
#include "windows/runner/platform/core/manual_reset_event.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/ipc/pipe.h"
#include "windows/runner/platform/network/testing/network_lab.h"
#include "windows/runner/service/host/tests/service_in_lab.h"
#include "windows/runner/service/host/tests/service_in_namespace.h"
#include "windows/runner/service/wireguard/testing/lab_connect_request.h"
#include "windows/runner/service/wireguard/testing/wireguard_peer.h"

namespace kivovpn::app::driver {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::DriverClient;
using testing::IsTrace;

constexpr uint32_t kOtherUid = 4242;
constexpr const char* kWireGuard = testing::kWireGuardChannel;
constexpr char kBrokerUnavailableText[] =
    "Le service VPN local est indisponible. Fermez puis rouvrez KivoVPN.";

class StartupRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(host::testing::InstallServiceInLab(lab_, service_));
    if (IsSkipped()) return;
    ASSERT_TRUE(testing::InstallDriver(*service_, KIVOVPN_APP_DRIVER));
  }

  std::unique_ptr<DriverClient> StartClient(uint32_t uid) {
    std::unique_ptr<DriverClient> client;
    EXPECT_TRUE(testing::StartDriverClient(*service_, uid, client));
    return client;
  }

  // Starts the controller; its state after the start.
  static Json Initialize(DriverClient& client) {
    client.Call("controller.initialize");
    return client.Call("controller.state");
  }

  // What every case compares: the status, the message and the protocols.
  static void ExpectStatus(const Json& state, const char* status, Json message,
                           Json active = nullptr, Json retained = nullptr) {
    EXPECT_EQ(state.value("initialized", false), true) << state.dump();
    EXPECT_EQ(state.value("status", ""), status) << state.dump();
    EXPECT_EQ(state.value("message", Json()), message) << state.dump();
    EXPECT_EQ(state.value("activeProtocol", Json()), active) << state.dump();
    EXPECT_EQ(state.value("retainedProtocol", Json()), retained) << state.dump();
  }

  // Whether the remote data was left for later at start-up: traced so, and the catalogue not
  // asked for (no account service answers here, so an asked catalogue is only begun).
  static void ExpectRemoteDataDeferred(const DriverClient& client, const Json& state,
                                       bool deferred) {
    bool traced = false;
    bool catalogue_asked = false;
    for (const Json& event : client.peer->events()) {
      traced |= IsTrace(event, "startup", "deferred");
      catalogue_asked |= IsTrace(event, "locations", "begin");
    }
    EXPECT_EQ(traced, deferred) << state.dump();
    EXPECT_EQ(catalogue_asked, !deferred) << state.dump();
  }

  std::unique_ptr<platform::NetworkLab> lab_;
  // Declared after the lab: the service is uninstalled while its namespace still exists.
  std::unique_ptr<host::testing::ServiceInNamespace> service_;
};

TEST_F(StartupRoadTest, NothingArrangedStartsDisconnected) {
  const std::unique_ptr<DriverClient> client = StartClient(0);
  ASSERT_TRUE(client->peer->connected());
  const Json state = Initialize(*client);
  ExpectStatus(state, "disconnected", nullptr);
  EXPECT_EQ(state.value("openVpnAvailable", false), true) << state.dump();
  EXPECT_EQ(state.value("verificationPending", true), false) << state.dump();
  ExpectRemoteDataDeferred(*client, state, false);
}

TEST_F(StartupRoadTest, AWireGuardTunnelUpStartsConnectedOverWireGuard) {
  const std::unique_ptr<DriverClient> client = StartClient(0);
  ASSERT_TRUE(client->peer->connected());
  const Json key =
      client->Invoke(kWireGuard, "getOrCreatePublicKey", {{"accountId", "lab-account"}});
  ASSERT_TRUE(key.is_string()) << key.dump();
  const wireguard::testing::KeyPair server_keys = wireguard::testing::MakeKeyPair();
  wireguard::testing::ServerPeer server;
  std::string reason;
  ASSERT_TRUE(
      server.Start(*lab_, service_->root().path(), server_keys, key.get<std::string>(), reason))
      << reason;
  client->disconnects_at_end = true;
  client->Invoke(kWireGuard, "prepareConnection", Json::object());
  client->Invoke(kWireGuard, "connect",
                 TypedValueToJson(codec::TypedValue(wireguard::testing::LabConnectRequest(
                     server_keys.public_key, wireguard::testing::PeerEndpoint()))));
  ASSERT_EQ(client->Invoke(kWireGuard, "isConnected"), true);

  const Json state = Initialize(*client);
  ExpectStatus(state, "connected", nullptr, "wireguard");
  ExpectRemoteDataDeferred(*client, state, false);
}

TEST_F(StartupRoadTest, APreparedKillSwitchWithoutTunnelStartsBlocked) {
  const std::unique_ptr<DriverClient> client = StartClient(0);
  ASSERT_TRUE(client->peer->connected());
  client->disconnects_at_end = true;
  client->Invoke(kWireGuard, "prepareConnection",
                 {{"killSwitch", true}, {"dnsProtection", true}, {"webRtcProtection", true}});
  const Json status = client->Invoke(kWireGuard, "networkProtectionStatus");
  ASSERT_EQ(status.value("active", false), true) << status.dump();
  ASSERT_EQ(status.value("killSwitch", false), true) << status.dump();

  const Json state = Initialize(*client);
  ExpectStatus(state, "blocked", kConnectionInterruptedKillSwitchText, nullptr, "wireguard");
  ExpectRemoteDataDeferred(*client, state, true);
  EXPECT_TRUE(client->Traced("startup", "deferred", "retained_protection"));
}

TEST_F(StartupRoadTest, AForeignServerOfThePipeNameLeavesTheVerificationPending) {
  // This process serves a pipe under a record that names the service's process.
  broker_pipe::BrokerEndpointRecord record;
  record.process_id = service_->process_id();
  record.random.fill(0x5a);
  uint32_t error = platform::kErrorSuccess;
  const auto foreign = platform::PipeServer::Create(
      service_->root().paths(), broker_pipe::FormatBrokerPipeName(record),
      platform::PipeSecurity::AnyLocalUser(), platform::SystemClock(), error);
  ASSERT_TRUE(foreign) << error;
  ASSERT_TRUE(broker_pipe::PublishBrokerEndpoint(service_->root().paths(), record, error)) << error;
  // It takes every client and lets it go again; stopped (and joined) also when the case fails.
  const auto stop = platform::ManualResetEvent::Create();
  std::thread serving([&] {
    while (foreign->Connect(stop->Handle()) == platform::kErrorSuccess) foreign->Disconnect();
  });
  struct Join {
    platform::ManualResetEvent& stop;
    std::thread& thread;
    ~Join() {
      stop.Set();
      thread.join();
    }
  } join{*stop, serving};

  // The verifications' timer starts with the controller, inside the program, before
  // `initialize` answers: the earliest bound is from the program's launch.
  const auto launched = std::chrono::steady_clock::now();
  const std::unique_ptr<DriverClient> client = StartClient(0);
  ASSERT_TRUE(client->peer->connected());
  const Json state = Initialize(*client);
  const auto initialized = client->peer->last_reply_time();
  ExpectStatus(state, "error", kBrokerUnavailableText);
  EXPECT_EQ(state.value("verificationPending", false), true) << state.dump();
  EXPECT_EQ(state.value("failureCode", Json()), "broker_unavailable") << state.dump();
  ExpectRemoteDataDeferred(*client, state, true);

  // The automatic verifications read the tunnels again a quarter of a second after the start,
  // and a second after that.
  const auto verification = [](const Json& event) {
    return event.value("area", "") == "runtime_state" &&
           event.value("name", "").starts_with("startup_wireguard_connected");
  };
  size_t from = client->peer->events().size();
  std::vector<std::chrono::steady_clock::time_point> retries;
  for (int retry = 0; retry < 2; ++retry) {
    const std::optional<size_t> found = client->peer->WaitForEvent(verification, 5s, from);
    ASSERT_TRUE(found) << "no automatic verification: " << Json(client->peer->events()).dump();
    retries.push_back(client->peer->event_time(*found));
    from = *found + 1;
  }
  EXPECT_GE(retries[0] - launched, 250ms);
  EXPECT_LT(retries[0] - initialized, 900ms);
  EXPECT_GE(retries[1] - retries[0], 900ms);
  EXPECT_LT(retries[1] - retries[0], 3s);
  // And it failed the same way.
  const Json again = client->Call("controller.state");
  EXPECT_EQ(again.value("verificationPending", false), true) << again.dump();
  EXPECT_EQ(again.value("message", Json()), kBrokerUnavailableText) << again.dump();
}

TEST_F(StartupRoadTest, ProtectionPreparedByAnotherUserNamesTheOtherSession) {
  {
    const std::unique_ptr<DriverClient> other = StartClient(kOtherUid);
    ASSERT_TRUE(other->peer->connected());
    other->Invoke(kWireGuard, "prepareConnection",
                  {{"killSwitch", true}, {"dnsProtection", true}, {"webRtcProtection", true}});
    // Without its test the other user's client quits; its protection stays.
    other->peer->Disconnect();
    ASSERT_TRUE(other->program->waitForFinished(30'000));
    EXPECT_EQ(other->program->exitCode(), 0);
  }
  const std::unique_ptr<DriverClient> client = StartClient(0);
  ASSERT_TRUE(client->peer->connected());
  const Json status = client->Invoke(kWireGuard, "networkProtectionStatus");
  ASSERT_EQ(status.value("ownedByAnotherUser", false), true) << status.dump();
  const Json state = Initialize(*client);
  EXPECT_EQ(state.value("message", Json()), kRuntimeOwnedByAnotherUserText) << state.dump();
  EXPECT_EQ(state.value("runtimeOwnedByAnotherUser", false), true) << state.dump();
}

}  // namespace
}  // namespace kivovpn::app::driver
