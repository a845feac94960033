// The connect road end to end: the real kivovpn_windows with the driver as its data/app.so beside
// the real service in a lab's client namespace, the local account service on that namespace's
// loopback, and a wireguard-go peer in the server namespace that learns the registered device's
// key from the service. With the kill switch on, a capture on the internet side of the client's
// link shows that nothing but the tunnel's own datagrams leaves the client while it is up, and
// after the disconnect nothing of ours is left.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "app/testing/driver/testing/connect_world.h"
#include "tools/account-service/request_log.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/network/testing/lab_leak_check.h"
#include "windows/runner/platform/network/testing/network_lab.h"
#include "windows/runner/service/host/tests/service_in_lab.h"
#include "windows/runner/service/wireguard/testing/wireguard_peer.h"

namespace kivovpn::app::driver {
namespace {

namespace fs = std::filesystem;
using account_service::LoggedRequest;
using namespace std::chrono_literals;

constexpr const char* kAdapter = host::testing::kAdapterName;

TEST(ConnectRoadTest, QuickConnectBringsTheTunnelUpWithNothingLeakingAndDownWithNothingLeft) {
  testing::ConnectWorld world;
  ASSERT_NO_FATAL_FAILURE(world.Build(KIVOVPN_APP_DRIVER));
  if (::testing::Test::IsSkipped()) return;
  testing::DriverClient& client = world.client();
  client.disconnects_at_end = true;
  client.Call("controller.initialize");
  client.Call("controller.setKillSwitch", {{"on", true}});
  ASSERT_FALSE(world.SignIn().empty());

  uint32_t error = platform::kErrorSuccess;
  const std::unique_ptr<platform::LabLeakCheck> leak_check =
      platform::LabLeakCheck::Start(world.lab(), error);
  ASSERT_TRUE(leak_check) << error;
  EXPECT_TRUE(leak_check->EveryProbeCrosses());

  client.Call("controller.quickConnect");
  const Json connected = client.Call("controller.state");
  ASSERT_EQ(connected.value("status", ""), "connected") << connected.dump();
  EXPECT_EQ(connected.value("activeProtocol", Json()), "wireguard") << connected.dump();
  EXPECT_EQ(connected.value("message", Json()), nullptr) << connected.dump();
  EXPECT_EQ(connected.value("connectedLocation", Json()), testing::kLabLocationId)
      << connected.dump();
  EXPECT_EQ(world.PingPeer(5s), platform::kErrorSuccess);
  EXPECT_TRUE(leak_check->NothingLeaks(wireguard::testing::IsDatagramToPeer));

  client.Call("controller.quickConnect");
  const Json disconnected = client.Call("controller.state");
  EXPECT_EQ(disconnected.value("status", ""), "disconnected") << disconnected.dump();
  EXPECT_EQ(disconnected.value("activeProtocol", Json()), nullptr) << disconnected.dump();
  EXPECT_TRUE(leak_check->EveryProbeCrosses());

  // Nothing of ours is left: rules, routes, interface, configuration file, processes.
  host::testing::ServiceInNamespace& service = world.service();
  EXPECT_EQ(service.OurTables(), service.TablesAtRest());
  EXPECT_EQ(service.PolicyRulesAtRest(), std::vector<std::string>{});
  const std::string client_namespace = world.lab().client();
  EXPECT_NE(wireguard::testing::InNamespace(client_namespace, {"ip", "link", "show", kAdapter})
                .find("does not exist"),
            std::string::npos);
  const std::string rules =
      wireguard::testing::InNamespace(client_namespace, {"ip", "rule", "show"}) +
      wireguard::testing::InNamespace(client_namespace, {"ip", "-6", "rule", "show"});
  EXPECT_EQ(rules.find("51820"), std::string::npos) << rules;
  EXPECT_EQ(
      wireguard::testing::InNamespace(client_namespace, {"ip", "route", "show", "table", "51820"}),
      "");
  EXPECT_FALSE(wireguard::testing::DeviceProcessRuns(client_namespace, kAdapter));
  std::error_code ignored;
  for (const auto& entry : fs::recursive_directory_iterator(service.root().path(), ignored)) {
    EXPECT_NE(entry.path().filename(), "KivoVPN.conf") << entry.path();
  }

  // One registration, made with the signed-in session's token: the one the sign-in's profile
  // request carried, which the service takes for the account.
  account_service::AccountService& accounts = world.account_service();
  const std::vector<LoggedRequest> registrations = world.Requests("POST", "/v1/devices");
  ASSERT_EQ(registrations.size(), 1u);
  const std::vector<LoggedRequest> profiles = world.Requests("GET", "/v1/me");
  ASSERT_FALSE(profiles.empty());
  const std::string authorization = registrations[0].Header("Authorization");
  ASSERT_TRUE(authorization.starts_with("Bearer ")) << registrations[0].RedactedLine();
  EXPECT_EQ(authorization, profiles[0].Header("Authorization"));
  const account_service::ServiceReply me =
      accounts.State().Handle({"GET", {"v1", "me"}, authorization.substr(7), ""});
  EXPECT_EQ(me.status, 200);
  EXPECT_EQ(me.body.value_or(Json()).value("email", ""), testing::kLabEmail);
  EXPECT_EQ(registrations[0].status, 201);
}

// Signing out of a connected tunnel with the kill switch on: the tunnel and its protection go, the
// saved session is erased, and what a fresh start would read finds no session.
TEST(ConnectRoadTest, SignOutTakesTheTunnelDownThenErasesTheSession) {
  testing::ConnectWorld world;
  ASSERT_NO_FATAL_FAILURE(world.Build(KIVOVPN_APP_DRIVER));
  if (::testing::Test::IsSkipped()) return;
  testing::DriverClient& client = world.client();
  client.disconnects_at_end = true;
  client.Call("controller.initialize");
  client.Call("controller.setKillSwitch", {{"on", true}});
  ASSERT_FALSE(world.SignIn().empty());
  client.Call("controller.quickConnect");
  ASSERT_EQ(client.Call("controller.state").value("status", ""), "connected");

  uint32_t error = platform::kErrorSuccess;
  const std::unique_ptr<platform::LabLeakCheck> leak_check =
      platform::LabLeakCheck::Start(world.lab(), error);
  ASSERT_TRUE(leak_check) << error;

  const Json signed_out = client.Call("session.signOut");
  EXPECT_EQ(signed_out.value("signedOut", false), true) << signed_out.dump();
  const Json state = client.Call("controller.state");
  EXPECT_EQ(state.value("status", ""), "disconnected") << state.dump();
  EXPECT_EQ(state.value("activeProtocol", Json()), nullptr) << state.dump();
  EXPECT_TRUE(leak_check->EveryProbeCrosses());
  EXPECT_NE(wireguard::testing::InNamespace(world.lab().client(), {"ip", "link", "show", kAdapter})
                .find("does not exist"),
            std::string::npos);
  // The store as a new start reads it.
  const Json token = client.Call("channel.invoke", {{"channel", "com.kivovpn/windows_secure_store"},
                                                    {"method", "read"},
                                                    {"arguments", {{"key", "access_token"}}}});
  EXPECT_EQ(token, nullptr) << token.dump();
}

}  // namespace
}  // namespace kivovpn::app::driver
