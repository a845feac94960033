// The install of a prepared update through the controller: the local account service names the
// release (real HTTPS on 127.0.0.1), the update, tunnel and window channels are scripted. Refused
// while the VPN is busy; the tunnels go down as one command before the package is launched; a
// clean-up that is not confirmed stops the install; a failed quit leaves the install in force but
// lets the user close the program.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "app/account/testing/local_service_client.h"
#include "app/core/controller_texts.h"
#include "app/core/tests/controller_test_rig.h"

namespace kivovpn::app::testing {
namespace {

using A = ScriptedAnswer;
using account_service::UpdateReleaseSeed;

constexpr char kSha256[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr char kToken[] = "00112233445566778899aabbccddeeff";

codec::TypedValue Environment(const std::string& mode) {
  return codec::TypedValueMap{{"version", "1.0.17"},
                              {"windows_build", int32_t{22631}},
                              {"arch", "x64"},
                              {"installation_mode", mode}};
}

class UpdateInstallTest : public ::testing::Test {
 protected:
  // A release for `mode` ("portable" or "installed") prepared, the controller initialized with a
  // WireGuard tunnel up.
  void Prepare(const std::string& mode = "portable") {
    rig_.reset();
    local_ = std::make_unique<LocalServiceForClient>();
    local_->Start();
    const bool portable = mode == "portable";
    const std::string url = "https://localhost:" + std::to_string(local_->service().Port()) +
                            "/updates/packages/KivoVPN-1.4.0" + (portable ? ".zip" : ".exe");
    local_->service().State().Updates().Set(
        UpdateReleaseSeed{.arch = "x64",
                          .package = portable ? "portable" : "installer",
                          .manifest = Json{{"version", "1.4.0"},
                                           {"download_url", url},
                                           {"sha256", kSha256},
                                           {"release_notes", ""}}});
    rig_ = std::make_unique<ControllerTestRig>(local_->ByName());
    rig_->update.Script("getEnvironment", A::Value(Environment(mode)));
    rig_->update.Script("prepareUpdate", A::Value(kToken));
    rig_->update.Script("discardUpdate", A::Value(nullptr));
    rig_->update.Script("installUpdate", A::Value(nullptr));
    rig_->window.Script("quit", A::Value(nullptr));
    RunTask(controller().updates().PrepareUpdate());
    ASSERT_EQ(controller().updates().status(), WindowsUpdateStatus::kReady);

    rig_->peer.SetInitialized(true);
    rig_->peer.machine().Force(VpnStatus::kConnected);
    rig_->peer.SetActiveProtocol(VpnProtocol::kWireGuard);
  }

  AppController& controller() { return *rig_->controller; }
  AppControllerPeer& peer() { return rig_->peer; }
  size_t CallsOf(ScriptedChannelEnd& end, std::string_view method) {
    return end.ArgumentsOf(method).size();
  }
  std::string UpdateFailure() {
    const auto& failure = controller().updates().failure();
    return failure ? failure->code() : "none";
  }

  std::unique_ptr<LocalServiceForClient> local_;
  std::unique_ptr<ControllerTestRig> rig_;
};

TEST_F(UpdateInstallTest, RefusedWhileAVpnOperationRuns) {
  Prepare();
  peer().SetCommandRunning(true);
  EXPECT_FALSE(controller().CanInstallUpdate());
  RunTask(controller().InstallPreparedUpdate());
  EXPECT_EQ(controller().update_message(), kFinishVpnOperationBeforeUpdateText);
  EXPECT_FALSE(peer().update_installing());
  EXPECT_EQ(CallsOf(rig_->wireguard, "disconnect"), 0u);
  EXPECT_EQ(CallsOf(rig_->update, "installUpdate"), 0u);
  EXPECT_EQ(controller().updates().status(), WindowsUpdateStatus::kReady);
  peer().SetCommandRunning(false);
}

TEST_F(UpdateInstallTest, TheTunnelGoesDownThenThePackageIsLaunchedAndTheProgramQuits) {
  Prepare();
  RunTask(controller().InstallPreparedUpdate());
  EXPECT_EQ(CallsOf(rig_->wireguard, "disconnect"), 1u);
  EXPECT_EQ(controller().vpn_status(), VpnStatus::kDisconnected);
  EXPECT_EQ(controller().active_protocol(), std::nullopt);
  EXPECT_EQ(CallsOf(rig_->update, "installUpdate"), 1u);
  EXPECT_EQ(controller().updates().status(), WindowsUpdateStatus::kLaunched);
  EXPECT_EQ(CallsOf(rig_->window, "quit"), 1u);
  EXPECT_EQ(controller().update_message(), std::nullopt);
  // Until the program is gone the install stays in force.
  EXPECT_TRUE(peer().update_installing());
  EXPECT_FALSE(controller().CanInstallUpdate());
}

TEST_F(UpdateInstallTest, ATunnelOrProtectionLeftUpStopsTheInstall) {
  const struct {
    const char* name;
    bool wireguard;  // else OpenVPN
    const char* method;
    A answer;
    VpnStatus status;
    std::string message;
  } cases[] = {
      {"WireGuard connected", true, "isConnected", A::Value(true), VpnStatus::kConnected,
       kTunnelStillActiveText},
      {"OpenVPN connected", false, "isConnected", A::Value(true), VpnStatus::kConnected,
       kTunnelStillActiveText},
      {"WireGuard's kill switch", true, "networkProtectionStatus",
       A::Value(ProtectionStatusValue(true, true)), VpnStatus::kBlocked,
       kKillSwitchStillBlockingText},
      {"OpenVPN's partial protection", false, "networkProtectionStatus",
       A::Value(ProtectionStatusValue(true, false)), VpnStatus::kError, kPartialProtectionText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Prepare();
    // The teardown's own protection read agrees with the snapshot.
    ScriptedChannelEnd& end = c.wireguard ? rig_->wireguard : rig_->openvpn;
    end.Script(c.method, c.answer);
    if (std::string(c.method) == "networkProtectionStatus") {
      end.Script("isNetworkProtectionActive", A::Value(true));
    }

    RunTask(controller().InstallPreparedUpdate());

    EXPECT_EQ(UpdateFailure(), "update_vpn_cleanup_failed");
    EXPECT_EQ(CallsOf(rig_->update, "installUpdate"), 0u);
    EXPECT_EQ(CallsOf(rig_->window, "quit"), 0u);
    EXPECT_FALSE(peer().update_installing());
    EXPECT_EQ(controller().vpn_status(), c.status);
    EXPECT_EQ(controller().message(), c.message);
    EXPECT_FALSE(controller().IsBusy());
  }
}

TEST_F(UpdateInstallTest, ACommandThatRunsWhenTheHookComesMakesTheUpdateBusy) {
  Prepare();
  // The environment read that starts the install is held; meanwhile a command begins.
  rig_->update.Script("getEnvironment", A::Late());
  Started install(controller().InstallPreparedUpdate());
  ASSERT_TRUE(TurnLoopUntil([&] { return rig_->update.HeldCount() == 1; }));
  Completion running;
  running.Complete();
  peer().SetRunningCommand(running);
  rig_->update.Script("getEnvironment", A::Value(Environment("portable")));
  rig_->update.TakeHeld("getEnvironment")->Success(Environment("portable"));
  ASSERT_TRUE(install.Finish());

  EXPECT_EQ(UpdateFailure(), "update_busy");
  EXPECT_EQ(CallsOf(rig_->wireguard, "disconnect"), 0u);
  EXPECT_EQ(CallsOf(rig_->update, "installUpdate"), 0u);
  EXPECT_FALSE(peer().update_installing());
  EXPECT_EQ(controller().vpn_status(), VpnStatus::kConnected);
  peer().SetCommandRunning(false);
}

// What keeps the disconnect from running when the hook comes: a runtime verification still pending
// runs instead of it, and a settings save begun while the update was checked again refuses it.
// Either way the update is busy, no tunnel is touched and nothing is installed.
TEST_F(UpdateInstallTest, AVerificationOrASaveInTheHooksWayMakesTheUpdateBusy) {
  for (const bool verification : {true, false}) {
    SCOPED_TRACE(verification ? "a verification pending" : "a save during the revalidation");
    Prepare();
    std::optional<Started> save;
    if (verification) {
      peer().SetVerificationPending(true);
      RunTask(controller().InstallPreparedUpdate());
      // The verification read the runtime again in the hook's place.
      EXPECT_GE(CallsOf(rig_->wireguard, "isConnected"), 1u);
    } else {
      rig_->update.Script("getEnvironment", A::Late());
      rig_->store.Script("write", A::Late());
      Started install(controller().InstallPreparedUpdate());
      ASSERT_TRUE(TurnLoopUntil([&] { return rig_->update.HeldCount() == 1; }));
      save.emplace(controller().SetTheme(ThemeMode::kDark));
      ASSERT_TRUE(TurnLoopUntil([&] { return rig_->store.HeldCount() == 1; }));
      rig_->update.Script("getEnvironment", A::Value(Environment("portable")));
      rig_->update.TakeHeld("getEnvironment")->Success(Environment("portable"));
      ASSERT_TRUE(install.Finish());
    }

    EXPECT_EQ(UpdateFailure(), "update_busy");
    EXPECT_EQ(CallsOf(rig_->wireguard, "disconnect"), 0u);
    EXPECT_EQ(CallsOf(rig_->update, "installUpdate"), 0u);
    EXPECT_EQ(CallsOf(rig_->window, "quit"), 0u);
    EXPECT_FALSE(peer().update_installing());
    if (save) {
      rig_->store.TakeHeld("write")->Success(std::nullopt);
      ASSERT_TRUE(save->Finish());
      EXPECT_EQ(controller().theme_mode(), ThemeMode::kDark);
    }
    ASSERT_TRUE(TurnLoopUntil([&] { return !controller().IsBusy(); }));
  }
}

TEST_F(UpdateInstallTest, AFailedQuitAsksTheUserToCloseAndLetsTheProgramExit) {
  const struct {
    const char* mode;
    std::string message;
  } cases[] = {
      {"portable", "Fermez KivoVPN pour terminer la mise à jour."},
      {"installed", "L’installateur est ouvert. Fermez KivoVPN pour continuer."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    Prepare(c.mode);
    rig_->window.Script("quit", A::Error("window_unavailable", "No window."));

    RunTask(controller().InstallPreparedUpdate());

    EXPECT_EQ(controller().updates().status(), WindowsUpdateStatus::kLaunched);
    EXPECT_EQ(CallsOf(rig_->window, "quit"), 1u);
    EXPECT_EQ(controller().update_message(), c.message);
    // The install stays in force: no command, no second install...
    EXPECT_TRUE(peer().update_installing());
    EXPECT_TRUE(peer().update_launched());
    EXPECT_TRUE(controller().IsBusy());
    EXPECT_FALSE(controller().CanInstallUpdate());
    // ...but closing the program is what the user is asked to do.
    EXPECT_FALSE(controller().IsBusyForExit());
  }
}

}  // namespace
}  // namespace kivovpn::app::testing
