// The account steps of the reconnect and of the connectivity handler against the local account
// service (real HTTPS on loopback, virtual time): a pending saved session recovered by a network
// change, whose ignore window is judged when the event came however long the recovery takes, and
// the account loaded once a tunnel came back without one.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "app/account/testing/local_service_client.h"
#include "app/core/reconnect/tests/reconnect_test_support.h"

namespace kivovpn::app::testing {
namespace {

using A = ScriptedAnswer;
using account_service::LoggedRequest;
using account_service::RouteFault;
using std::chrono::milliseconds;

constexpr VpnProtocol kWg = VpnProtocol::kWireGuard;
constexpr char kEmail[] = "ada@kivo.test";
constexpr char kPassword[] = "correct horse";
constexpr char kMePath[] = "/v1/me";
constexpr char kDevicesPath[] = "/v1/devices";

class ReconnectAccountTest : public ::testing::Test {
 protected:
  ReconnectAccountTest() {
    RequireCoreApplication();
    local_.service().State().AddAccount({kEmail, kPassword, "Ada"});
    local_.Start();
    const account_service::ServiceReply reply = local_.service().State().Handle(
        {"POST",
         {"v1", "auth", "login"},
         "",
         nlohmann::json{{"email", kEmail}, {"password", kPassword}}.dump()});
    const std::string token = reply.body->at("access_token").get<std::string>();
    rig_ = std::make_unique<ControllerTestRig>(local_.ByName());
    // The store holds the session's token and nothing else.
    rig_->store.Script("read", A::Computed([token](const codec::TypedValue& arguments) {
                         const bool is_token =
                             *codec::Find(*arguments.AsMap(), "key")->AsString() == "access_token";
                         return is_token ? A::Value(token) : A::Value(nullptr);
                       }));
    rig_->peer.SetInitialized(true);
    rig_->peer.SetAutomaticReconnect(true);
    rig_->peer.SetKillSwitch(true);
    rig_->wireguard.Script("prepareConnection", A::Value(nullptr));
    rig_->wireguard.Script("reconnect", A::Value(true));
  }
  ~ReconnectAccountTest() override { rig_.reset(); }

  size_t Requests(std::string_view method, std::string_view target) {
    size_t count = 0;
    for (const LoggedRequest& request : local_.service().Log().Entries()) {
      if (request.method == method && request.target == target) ++count;
    }
    return count;
  }

  LocalServiceForClient local_;
  std::unique_ptr<ControllerTestRig> rig_;
};

TEST_F(ReconnectAccountTest, AnEventInsideTheWindowStaysIgnoredHoweverLongItsRecoveryTakes) {
  ControllerTestRig& rig = *rig_;
  rig.peer.SetLastConnectedLocation(kWg, "fr-par");
  rig.peer.SetSavedSessionPending(true);
  rig.peer.StartConnectivityListener();
  ConnectByCommand(rig, kWg);
  // The service answers the proof of the session late: long after the window closed.
  local_.service().Faults().Add("GET", kMePath,
                                RouteFault{.delay_before_headers = milliseconds(2000)});

  AdvanceSettled(rig, milliseconds(1000));
  bool answered = false;
  rig.window.SendEvent("networkAvailable", std::nullopt, [&](const auto&) { answered = true; });
  // The pending session is recovered by the event.
  ASSERT_TRUE(TurnLoopUntil([&] { return Requests("GET", kMePath) == 1; }));
  AdvanceSettled(rig, milliseconds(12000));
  ASSERT_FALSE(answered) << "the answer came before the window closed";
  ASSERT_TRUE(TurnLoopUntil([&] { return answered; }));

  ASSERT_TRUE(rig.controller->profile().has_value());
  EXPECT_FALSE(rig.controller->automaticReconnectScheduled());
  EXPECT_EQ(rig.peer.reconnect_protocol(), std::nullopt);
}

TEST_F(ReconnectAccountTest, ATunnelBroughtBackWithoutAnAccountLoadsItsProfileAndDevices) {
  ControllerTestRig& rig = *rig_;
  rig.peer.SetStatus(VpnStatus::kBlocked);
  rig.peer.SetRetainedProtocol(kWg);
  rig.peer.SetReconnectProtocol(kWg);
  HoldProtection(rig, kWg, /*kill_switch=*/true);
  ASSERT_FALSE(rig.controller->profile().has_value());

  RunTask(rig.peer.RunStartupReconnectCommand(kWg));
  EXPECT_EQ(rig.controller->vpn_status(), VpnStatus::kConnected);
  ASSERT_TRUE(rig.controller->profile().has_value());
  EXPECT_EQ(rig.controller->profile()->email, kEmail);
  EXPECT_EQ(Requests("GET", kMePath), 1u);
  EXPECT_EQ(Requests("GET", kDevicesPath), 1u);
}

}  // namespace
}  // namespace kivovpn::app::testing
