// The controller's settings on scripted channel ends whose saves the tests answer one by one: the
// preference chain keeps its saves in order and applies only what was stored, the immediate
// preferences are undone when their save fails, and the protections change only while nothing
// runs.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/core/controller_texts.h"
#include "app/core/tests/controller_test_rig.h"

namespace kivovpn::app::testing {
namespace {

using codec::TypedValue;
using codec::TypedValueMap;

// Builds the arguments of one store write, a map with the two text entries "key" and "value".
// Switches are text here as well, so turning auto-connect on is expected as "true" in quotes and
// not as a boolean.
TypedValue Write(std::string key, std::string value) {
  return TypedValueMap{{"key", std::move(key)}, {"value", std::move(value)}};
}

// Waits until exactly one call is held on `end`, takes it as `method` and ends it with an error or
// with a success that carries no value. Two held calls would fail the wait, so each use also shows
// that saves do not overlap. A failed assertion returns from this helper only; the calling test
// goes on.
void AnswerHeld(ScriptedChannelEnd& end, std::string_view method, bool fail) {
  ASSERT_TRUE(TurnLoopUntil([&] { return end.HeldCount() == 1; })) << method << " not held";
  std::unique_ptr<engine::MethodResult> result = end.TakeHeld(method);
  ASSERT_NE(result, nullptr) << method;
  if (fail) {
    result->Error("storage_unavailable", "The store is not reachable.", std::nullopt);
  } else {
    result->Success(std::nullopt);
  }
}

// Puts all four security switches into one comparable text. After the version, the fields are kill
// switch, DNS protection, WebRTC protection and automatic reconnect, so "v3|1|1|0|1" has only
// WebRTC protection off.
std::string ProtectionText(const AppController& c) {
  return c.security_settings().ToStorageValue();
}

class ControllerSettingsTest : public ::testing::Test {
 protected:
  // Both saving calls are left unanswered by default, which lets a test look at the controller
  // between the start of a save and its end. Tests that don't need that moment script "write"
  // again with an immediate value.
  ControllerSettingsTest() {
    rig_.store.Script("write", ScriptedAnswer::Late());
    rig_.window.Script("setLaunchAtStartup", ScriptedAnswer::Late());
  }

  AppController& controller() { return *rig_.controller; }

  // The table tests build a rig of their own for every row instead of using this one, so nothing a
  // row changes or leaves held carries over to the next.
  ControllerTestRig rig_;
};

// Each preference, saved or not: the chained ones show their value only once stored, the
// immediate ones at once and are restored when the save fails; every failure has its own text.
TEST_F(ControllerSettingsTest, EachPreferenceIsSavedAppliedOrRestored) {
  // One preference with its change, the call expected on the channel, and its value before and
  // after. `change` and `value` take the controller as a parameter because each row runs twice, on
  // a different controller each time.
  struct Row {
    const char* name;
    std::function<QCoro::Task<>(AppController&)> change;
    // A pointer to member and not a reference, since the rows are built before the rigs exist;
    // `rig.*row.end` picks the end in the rig of the current pass.
    ScriptedChannelEnd ControllerTestRig::*end;
    const char* method;
    TypedValue arguments;
    std::function<std::string(const AppController&)> value;
    std::string before;
    std::string after;
    bool immediate;
    const char* failure_text;
  };
  const std::vector<Row> rows = {
      {"theme", [](AppController& c) { return c.SetTheme(ThemeMode::kDark); },
       &ControllerTestRig::store, "write", Write("theme_mode", "dark"),
       [](const AppController& c) { return std::string(ThemeModeName(c.theme_mode())); }, "light",
       "dark", false, kThemeSaveFailedText},
      {"language", [](AppController& c) { return c.SetLanguage(AppLanguage::kGerman); },
       &ControllerTestRig::store, "write",
       Write("app_language", std::string(StorageValue(AppLanguage::kGerman))),
       [](const AppController& c) { return std::string(StorageValue(c.language())); },
       std::string(StorageValue(AppLanguage::kSystem)),
       std::string(StorageValue(AppLanguage::kGerman)), false, kLanguageSaveFailedText},
      {"protocol",
       [](AppController& c) { return c.SetProtocolPreference(VpnProtocolPreference::kOpenVpn); },
       &ControllerTestRig::store, "write", Write("vpn_protocol", "openvpn"),
       [](const AppController& c) {
         // Joins the stored preference and the protocol in effect, so the row fails if a save
         // updates one without the other.
         return std::string(VpnProtocolStorageValue(c.protocol_preference())) + "/" +
                c.connectionProtocolName().toStdString();
       },
       "wireguard/wireguard", "openvpn/openvpn", false, kProtocolSaveFailedText},
      {"auto-connect", [](AppController& c) { return c.SetAutoConnectOnLaunch(true); },
       &ControllerTestRig::store, "write", Write("auto_connect_on_launch", "true"),
       [](const AppController& c) {
         return std::string(SwitchStorageValue(c.autoConnectOnLaunch()));
       },
       "false", "true", true, kAutoConnectSaveFailedText},
      {"notifications", [](AppController& c) { return c.SetWindowsNotifications(false); },
       &ControllerTestRig::store, "write", Write("windows_notifications", "false"),
       [](const AppController& c) {
         return std::string(SwitchStorageValue(c.windowsNotifications()));
       },
       "true", "false", true, kNotificationsSaveFailedText},
      {"launch with Windows", [](AppController& c) { return c.SetLaunchWithWindows(true); },
       &ControllerTestRig::window, "setLaunchAtStartup", TypedValueMap{{"enabled", true}},
       [](const AppController& c) {
         return std::string(SwitchStorageValue(c.launchWithWindows()));
       },
       "false", "true", true, kLaunchWithWindowsFailedText},
  };
  for (const Row& row : rows) {
    // Both outcomes start from the defaults on a new rig; otherwise the failing pass would begin
    // with the value the saved pass had just applied, and `before` would not match.
    for (const bool fail : {false, true}) {
      SCOPED_TRACE(std::string(row.name) + (fail ? ", failing" : ", saved"));
      ControllerTestRig rig;
      rig.store.Script("write", ScriptedAnswer::Late());
      rig.window.Script("setLaunchAtStartup", ScriptedAnswer::Late());
      AppController& c = *rig.controller;
      Started change(row.change(c));
      ScriptedChannelEnd& end = rig.*row.end;
      ASSERT_TRUE(TurnLoopUntil([&] { return end.HeldCount() == 1; }));
      // The save is still held at this point. Auto-connect already reads "true" here, while the
      // theme still reads "light".
      EXPECT_EQ(row.value(c), row.immediate ? row.after : row.before);
      // Only a chained save keeps the protections' settings locked meanwhile.
      EXPECT_EQ(c.IsBusy(), !row.immediate);
      AnswerHeld(end, row.method, fail);
      ASSERT_TRUE(change.Finish());
      // Compares the whole list of recorded calls, so a second save, such as one that writes the
      // old value back after a failure, would fail the row.
      EXPECT_EQ(end.ArgumentsOf(row.method), std::vector<TypedValue>{row.arguments});
      EXPECT_EQ(row.value(c), fail ? row.before : row.after);
      // A successful save leaves no message, and a failed one leaves the text of its own
      // preference.
      EXPECT_EQ(c.preference_message(),
                fail ? std::optional<std::string>(row.failure_text) : std::nullopt);
      EXPECT_FALSE(c.IsBusy());
    }
  }
}

// Three theme changes are queued at once and their saves end as saved, failed, saved. The theme
// therefore goes from system, over a dark that is never applied, to light, which shows that a
// failure neither stops the chain nor undoes what was applied before it.
TEST_F(ControllerSettingsTest, ThemeChangesAreSavedInOrderAndAFailedOneIsNotApplied) {
  AppController& c = controller();
  Started first(c.SetTheme(ThemeMode::kSystem));
  Started second(c.SetTheme(ThemeMode::kDark));
  Started third(c.SetTheme(ThemeMode::kLight));
  ASSERT_TRUE(TurnLoopUntil([&] { return rig_.store.HeldCount() == 1; }));
  // All three count as pending although only one write has reached the store; the other two wait
  // their turn in the chain.
  EXPECT_EQ(rig_.peer.pending_preference_saves(), 3);

  AnswerHeld(rig_.store, "write", false);
  // The next save starts only once the one before it has ended.
  ASSERT_TRUE(TurnLoopUntil([&] { return rig_.store.HeldCount() == 1 && first.done(); }));
  EXPECT_EQ(c.theme_mode(), ThemeMode::kSystem);

  // Fails the second save, the one for dark. The third must still be sent afterwards, which the
  // next wait checks together with the end of the second.
  AnswerHeld(rig_.store, "write", true);
  ASSERT_TRUE(TurnLoopUntil([&] { return rig_.store.HeldCount() == 1 && second.done(); }));
  EXPECT_EQ(c.theme_mode(), ThemeMode::kSystem);
  EXPECT_EQ(c.preference_message(), kThemeSaveFailedText);

  AnswerHeld(rig_.store, "write", false);
  ASSERT_TRUE(third.Finish());
  EXPECT_EQ(c.theme_mode(), ThemeMode::kLight);
  // The later success also clears the message that the failed save had left.
  EXPECT_EQ(c.preference_message(), std::nullopt);
  // The store's end records a call when it arrives, whatever its answer, so the failed dark save
  // is in the list too.
  const std::vector<TypedValue> written = {
      Write("theme_mode", "system"), Write("theme_mode", "dark"), Write("theme_mode", "light")};
  EXPECT_EQ(rig_.store.ArgumentsOf("write"), written);
  EXPECT_EQ(rig_.peer.pending_preference_saves(), 0);
  EXPECT_FALSE(c.IsBusy());
}

// Each row brings the controller into one state that forbids the change, then asks for OpenVPN.
// The refusal has to leave both the preference and the protocol in effect at WireGuard, set the
// message to disconnect first, and send nothing to the store.
TEST_F(ControllerSettingsTest, ProtocolChangeIsRefusedWhileATunnelMayBeUpOrAnythingRuns) {
  struct Row {
    const char* name;
    std::function<void(ControllerTestRig&)> arrange;
  };
  const std::vector<Row> rows = {
      {"connected", [](ControllerTestRig& rig) { rig.peer.SetStatus(VpnStatus::kConnected); }},
      {"blocked", [](ControllerTestRig& rig) { rig.peer.SetStatus(VpnStatus::kBlocked); }},
      {"protection retained",
       [](ControllerTestRig& rig) { rig.peer.SetRetainedProtocol(VpnProtocol::kWireGuard); }},
      {"command running", [](ControllerTestRig& rig) { rig.peer.SetCommandRunning(true); }},
      {"verification running",
       [](ControllerTestRig& rig) { rig.peer.SetVerificationRunning(true); }},
      {"theme saving",
       [](ControllerTestRig& rig) {
         Started saving(rig.controller->SetTheme(ThemeMode::kDark));
         // Waits for the write to arrive before the row goes on, so that it is already part of the
         // call count taken below and is not mistaken for one made by the protocol change.
         ASSERT_TRUE(TurnLoopUntil([&] { return rig.store.HeldCount() == 1; }));
       }},
      {"kill switch saving",
       [](ControllerTestRig& rig) {
         Started saving(rig.controller->SetKillSwitch(false));
         ASSERT_TRUE(TurnLoopUntil([&] { return rig.store.HeldCount() == 1; }));
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ControllerTestRig rig;
    rig.store.Script("write", ScriptedAnswer::Late());
    AppController& c = *rig.controller;
    row.arrange(rig);
    // The count is taken after `arrange`, because the two saving rows have already made one call
    // by then. Comparing with it shows that the refused change added none.
    const size_t writes = rig.store.calls().size();
    RunTask(c.SetProtocolPreference(VpnProtocolPreference::kOpenVpn));
    EXPECT_EQ(c.protocol_preference(), VpnProtocolPreference::kWireGuard);
    EXPECT_EQ(c.connection_protocol(), VpnProtocol::kWireGuard);
    EXPECT_EQ(c.message(), kDisconnectBeforeProtocolChangeText);
    EXPECT_EQ(rig.store.calls().size(), writes);
    // Let a save the row started end before the rig goes.
    if (rig.store.HeldCount() == 1) AnswerHeld(rig.store, "write", false);
    SettleLoop();
  }
}

// The security switches go through their own chain: a protection switch only while no tunnel or
// operation may depend on it, checked again once its save has run.
TEST_F(ControllerSettingsTest, SecuritySavesRespectTheTunnelsState) {
  // One security change with the state set before it starts and the state set while its save is
  // held. `written` is the text expected in the store, and an empty one means the change must be
  // refused without a write; `applied` is what the controller holds at the end.
  struct Row {
    const char* name;
    std::function<QCoro::Task<>(AppController&)> change;
    std::function<void(ControllerTestRig&)> before;
    std::function<void(ControllerTestRig&)> meanwhile;
    bool fail;
    std::optional<std::string> written;
    std::string applied;
    std::optional<std::string> message;
  };
  const auto nothing = [](ControllerTestRig&) {};
  const auto connected = [](ControllerTestRig& rig) { rig.peer.SetStatus(VpnStatus::kConnected); };
  // `written` and `applied` differ in two kinds of row: when the save fails, and when a tunnel
  // connects during the save. Automatic reconnect is the switch that may change while connected,
  // so its row expects "v3|1|1|1|0" in both.
  const std::vector<Row> rows = {
      {"kill switch off", [](AppController& c) { return c.SetKillSwitch(false); }, nothing, nothing,
       false, "v3|0|1|1|1", "v3|0|1|1|1", std::nullopt},
      {"kill switch off while connected", [](AppController& c) { return c.SetKillSwitch(false); },
       connected, nothing, false, std::nullopt, "v3|1|1|1|1", std::nullopt},
      {"DNS protection off, failing", [](AppController& c) { return c.SetDnsProtection(false); },
       nothing, nothing, true, "v3|1|0|1|1", "v3|1|1|1|1", kSecuritySaveFailedText},
      {"WebRTC protection off, connected meanwhile",
       [](AppController& c) { return c.SetWebRtcProtection(false); }, nothing, connected, false,
       "v3|1|1|0|1", "v3|1|1|1|1", std::nullopt},
      {"automatic reconnect off while connected",
       [](AppController& c) { return c.SetAutomaticReconnect(false); }, connected, nothing, false,
       "v3|1|1|1|0", "v3|1|1|1|0", std::nullopt},
      {"kill switch off while signing out", [](AppController& c) { return c.SetKillSwitch(false); },
       [](ControllerTestRig& rig) { rig.peer.SetSigningOut(true); }, nothing, false, std::nullopt,
       "v3|1|1|1|1", std::nullopt},
      {"kill switch off while an update installs",
       [](AppController& c) { return c.SetKillSwitch(false); },
       [](ControllerTestRig& rig) { rig.peer.SetUpdateInstalling(true); }, nothing, false,
       std::nullopt, "v3|1|1|1|1", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ControllerTestRig rig;
    rig.store.Script("write", ScriptedAnswer::Late());
    AppController& c = *rig.controller;
    row.before(rig);
    Started change(row.change(c));
    if (row.written) {
      ASSERT_TRUE(TurnLoopUntil([&] { return rig.store.HeldCount() == 1; }));
      EXPECT_TRUE(c.IsBusy());
      // A second protection change is locked out while the first one's save is pending.
      EXPECT_FALSE(c.CanChangeNetworkProtection());
      // Has to run between the arrival of the write and its answer: earlier, the change would be
      // refused at its start; later, the check after the save would already be over.
      row.meanwhile(rig);
      AnswerHeld(rig.store, "write", row.fail);
      EXPECT_EQ(rig.store.ArgumentsOf("write"),
                std::vector<TypedValue>{Write("security_settings", *row.written)});
    }
    ASSERT_TRUE(change.Finish());
    // Counts calls of every method, so a refused change must not even read from the store.
    EXPECT_EQ(rig.store.calls().size(), row.written ? 1U : 0U);
    EXPECT_EQ(ProtectionText(c), row.applied);
    // A change refused because of the state stays silent here, unlike the refused protocol change;
    // only the failed save leaves a text.
    EXPECT_EQ(c.security_settings_message(), row.message);
    EXPECT_EQ(rig.peer.pending_security_saves(), 0);
  }
}

// What is applied also goes to both tunnel channels with their next call.
TEST_F(ControllerSettingsTest, AppliedProtectionsReachBothTunnelChannels) {
  // Replaces the held answers of the fixture, so each change below is stored and applied before
  // the next line runs.
  rig_.store.Script("write", ScriptedAnswer::Value(nullptr));
  RunTask(controller().SetKillSwitch(false));
  RunTask(controller().SetWebRtcProtection(false));
  // The two changes add up, with DNS protection still at its default. Automatic reconnect is not
  // among the values sent to the tunnel channels.
  const TypedValue expected =
      TypedValueMap{{"killSwitch", false}, {"dnsProtection", true}, {"webRtcProtection", false}};
  for (const auto& [protocol, end] : {std::pair{VpnProtocol::kWireGuard, &rig_.wireguard},
                                      std::pair{VpnProtocol::kOpenVpn, &rig_.openvpn}}) {
    end->Script("prepareConnection", ScriptedAnswer::Value(nullptr));
    RunTask(rig_.peer.PrepareNetworkProtection(protocol));
    EXPECT_EQ(end->ArgumentsOf("prepareConnection"), std::vector<TypedValue>{expected});
  }
}

// The deferred flag is set directly through the peer. Turning auto-connect on must leave it alone,
// and only turning it off clears it, so the first check proves that the second is not met by just
// any save.
TEST_F(ControllerSettingsTest, AutoConnectTurnedOffDropsADeferredStartupConnection) {
  rig_.store.Script("write", ScriptedAnswer::Value(nullptr));
  rig_.peer.SetDeferredStartupAutoConnect(true);
  RunTask(controller().SetAutoConnectOnLaunch(true));
  EXPECT_TRUE(controller().deferred_startup_auto_connect());
  RunTask(controller().SetAutoConnectOnLaunch(false));
  EXPECT_FALSE(controller().deferred_startup_auto_connect());
}

}  // namespace
}  // namespace kivovpn::app::testing
