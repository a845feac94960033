// Sign-out on scripted desktop-client channels: the tunnel down before the session is erased,
// both protocols taken down when the runtime cannot say which is up, a session that could not be
// erased kept, a token save of a running sign-in waited for before the erase, and the report
// queue's own change signal.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/core/tests/controller_test_rig.h"
#include "app/diagnostics/queue/diagnostics_controller.h"
#include "app/diagnostics/queue/diagnostics_store.h"
#include "app/diagnostics/runs/app_diagnostics.h"
#include "app/runtime/testing/loop_turns.h"
#include "app/runtime/testing/recorded_trace.h"

namespace kivovpn::app::testing {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;
using A = ScriptedAnswer;

std::string KeyOf(const codec::TypedValue& arguments) {
  const codec::TypedValueMap* map = arguments.AsMap();
  if (map == nullptr) return {};
  const auto field = map->find(codec::TypedValue("key"));
  if (field == map->end() || field->second.AsString() == nullptr) return {};
  return *field->second.AsString();
}

class SignOutTest : public ::testing::Test {
 protected:
  SignOutTest() {
    rig_.peer.SetProfile(
        UserProfile{.user_id = "user-1", .email = "a@kivo.test", .first_name = "Ana"});
    rig_.peer.SetCurrentDeviceId("dev-1");
    // One log across the ends, in the order the calls arrive.
    for (ScriptedChannelEnd* tunnel : {&rig_.wireguard, &rig_.openvpn}) {
      const std::string name = tunnel == &rig_.wireguard ? "wireguard" : "openvpn";
      tunnel->Script("disconnect", A::Computed([this, name](const codec::TypedValue&) {
                       log_.push_back(name + " disconnect");
                       return A::Value(nullptr);
                     }));
    }
    rig_.store.Script("delete", A::Computed([this](const codec::TypedValue& arguments) {
                        log_.push_back("delete " + KeyOf(arguments));
                        return A::Value(nullptr);
                      }));
  }

  AppController& controller() { return *rig_.controller; }

  RecordedTrace trace_;
  ControllerTestRig rig_;
  std::vector<std::string> log_;
};

TEST_F(SignOutTest, TheTunnelGoesDownBeforeTheSessionIsErased) {
  rig_.peer.SetStatus(VpnStatus::kConnected);
  rig_.peer.SetActiveProtocol(VpnProtocol::kWireGuard);
  rig_.wireguard.Script("isConnected", A::Value(true));
  const int64_t epoch = controller().session_epoch();

  RunTask(controller().SignOut());

  ASSERT_FALSE(log_.empty());
  EXPECT_EQ(log_.front(), "wireguard disconnect");
  EXPECT_EQ(log_.back(), "delete access_token");
  // The binding is forgotten, not erased: the next sign-in takes it back from the account's list.
  EXPECT_THAT(log_, Not(Contains("delete current_device_id")));
  EXPECT_FALSE(controller().profile().has_value());
  EXPECT_FALSE(controller().current_device_id().has_value());
  EXPECT_FALSE(controller().isSigningOut());
  EXPECT_GT(controller().session_epoch(), epoch);
  EXPECT_EQ(controller().vpn_status(), VpnStatus::kDisconnected);
  EXPECT_TRUE(controller().devices().empty());
}

// The report queue follows the account: bound to the signed-in user, cut loose by the sign-out,
// and a run started before it shows nothing after it.
TEST_F(SignOutTest, SigningOutDetachesTheReportQueue) {
  controller().app_diagnostics().BindDiagnosticSession();
  EXPECT_EQ(controller().diagnostics().account_id(), "user-1");
  const int64_t run = controller().app_diagnostics().run_id();

  RunTask(controller().SignOut());

  EXPECT_FALSE(controller().diagnostics().account_id().has_value());
  EXPECT_GT(controller().app_diagnostics().run_id(), run);
  EXPECT_FALSE(controller().app_diagnostics().report().has_value());
}

// The report queue's changes reach only the diagnostics' own signal: the tray and the other
// screens, which follow `changed`, are not refreshed; every `changed` also reaches the
// diagnostics, whose views read the session too.
TEST_F(SignOutTest, TheReportQueueNotifiesOnlyTheDiagnostics) {
  // The desktop client's report store, empty; it goes before the rig.
  ScriptedChannelEnd store(rig_.pair, kDiagnosticsStoreChannel);
  store.Script("bindSession", A::Value(nullptr));
  store.Script("readState",
               A::Value(codec::TypedValueMap{{"automatic_consent", false},
                                             {"notice_version", int64_t{1}},
                                             {"reports", codec::TypedValueList{}},
                                             {"rate_attempts", codec::TypedValueList{}},
                                             {"retry_after_until", codec::TypedValue()}}));
  int changed = 0;
  int diagnostics_changed = 0;
  QObject::connect(&controller(), &AppController::changed, [&] { ++changed; });
  QObject::connect(&controller(), &AppController::diagnosticsChanged,
                   [&] { ++diagnostics_changed; });

  controller().app_diagnostics().BindDiagnosticSession();
  TurnLoopUntil([&] { return diagnostics_changed > 0; });
  EXPECT_EQ(changed, 0);
  EXPECT_GT(diagnostics_changed, 0);
  EXPECT_TRUE(controller().diagnosticSessionBoundValue());

  diagnostics_changed = 0;
  controller().selectSection(qml::AppSection::Help);
  EXPECT_EQ(changed, 1);
  EXPECT_EQ(diagnostics_changed, 1);
}

// The runtime answers none of the probes of one protocol: nothing says which tunnel is up, so both
// go down.
TEST_F(SignOutTest, UnreadableProbesTakeBothProtocolsDown) {
  for (ScriptedChannelEnd* unreadable : {&rig_.wireguard, &rig_.openvpn}) {
    log_.clear();
    rig_.peer.SetProfile(
        UserProfile{.user_id = "user-1", .email = "a@kivo.test", .first_name = "Ana"});
    rig_.peer.SetTunnelStateUnconfirmed(false);
    rig_.wireguard.Script("isConnected", A::Value(false));
    rig_.wireguard.Script("isNetworkProtectionActive", A::Value(false));
    rig_.openvpn.Script("isConnected", A::Value(false));
    rig_.openvpn.Script("isNetworkProtectionActive", A::Value(false));
    unreadable->Script("isConnected", A::Error("broker_unavailable", "no broker"));
    unreadable->Script("isNetworkProtectionActive", A::Error("broker_unavailable", "no broker"));

    RunTask(controller().SignOut());

    EXPECT_THAT(log_, ::testing::IsSupersetOf(
                          {"wireguard disconnect", "openvpn disconnect", "delete access_token"}));
    const auto erase = std::find(log_.begin(), log_.end(), "delete access_token");
    EXPECT_EQ(std::find(erase, log_.end(), "wireguard disconnect"), log_.end());
    EXPECT_EQ(std::find(erase, log_.end(), "openvpn disconnect"), log_.end());
    EXPECT_FALSE(controller().profile().has_value());
  }
}

TEST_F(SignOutTest, ASessionThatCouldNotBeErasedStaysSignedIn) {
  rig_.store.Script("delete", A::Error("secure_storage_delete_failed", "disk"));
  RunTask(controller().SignOut());
  EXPECT_EQ(controller().message(),
            "La session enregistrée n’a pas pu être effacée. Réessayez la déconnexion du compte.");
  EXPECT_TRUE(controller().profile().has_value());
  EXPECT_EQ(controller().current_device_id(), "dev-1");
  EXPECT_FALSE(controller().isSigningOut());
}

// A sign-out during a sign-in's token save erases only once the save has ended, and the sign-in
// ends without a message.
TEST_F(SignOutTest, ATokenSaveThatRunsIsWaitedForBeforeTheErase) {
  rig_.peer.SetProfile(std::nullopt);
  rig_.store.Script("write", A::Late());
  const std::string token = "tok-1";
  const Started save(
      rig_.peer.SaveTokenAsPending(platform::SecretBytes(token.begin(), token.end())));
  ASSERT_TRUE(TurnLoopUntil([&] { return rig_.store.HeldCount() == 1; }));
  EXPECT_TRUE(rig_.peer.has_pending_token_save());

  const Started sign_out(controller().SignOut());
  static_cast<void>(TurnLoopUntil([] { return false; }, std::chrono::milliseconds(50)));
  EXPECT_FALSE(sign_out.done());
  EXPECT_THAT(log_, ::testing::Not(::testing::Contains("delete access_token")));

  rig_.store.TakeHeld("write")->Success(codec::TypedValue());
  ASSERT_TRUE(sign_out.Finish());
  ASSERT_TRUE(save.Finish());
  EXPECT_THAT(log_, ::testing::Contains("delete access_token"));
  EXPECT_FALSE(rig_.peer.has_pending_token_save());
}

}  // namespace
}  // namespace kivovpn::app::testing
