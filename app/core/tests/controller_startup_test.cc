// The controller's start-up on scripted channel ends: what it makes of the stored preferences
// (readable, unreadable or failing), the order of its steps as the trace shows them, the runtime's
// reads side by side, a session change while they run, and when an automatic connection at
// launch waits for the runtime. Also the reports of update failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/core/controller_texts.h"
#include "app/core/tests/controller_test_rig.h"
#include "app/runtime/diagnostic_log.h"
#include "app/runtime/testing/recorded_trace.h"

namespace kivovpn::app::testing {
namespace {

using codec::TypedValue;
using codec::TypedValueMap;
using A = ScriptedAnswer;
using Stored = std::map<std::string, std::string>;

// The store's end answering each read by its key from `stored` (nothing stored for other keys).
class StoreServer {
 public:
  StoreServer(ControllerTestRig& rig, Stored stored) : rig_(rig), stored_(std::move(stored)) {
    rig_.store.Script("read", A::Late());
  }

  // Answers reads until `until` holds.
  void ServeUntil(const std::function<bool()>& until) {
    while (!until()) {
      ASSERT_TRUE(TurnLoopUntil([&] { return until() || rig_.store.HeldCount() > 0; }));
      while (rig_.store.HeldCount() > 0) {
        const std::string key = KeyOfRead(answered_++);
        const auto value = stored_.find(key);
        rig_.store.TakeHeld("read")->Success(value == stored_.end() ? TypedValue()
                                                                    : TypedValue(value->second));
      }
    }
  }

  void RunStartup() {
    Started startup(rig_.controller->Initialize());
    ServeUntil([&] { return startup.done(); });
    ASSERT_FALSE(startup.failure());
  }

 private:
  std::string KeyOfRead(size_t index) const {
    size_t seen = 0;
    for (const ScriptedChannelEnd::Call& call : rig_.store.calls()) {
      if (call.method == "read" && seen++ == index) {
        return *codec::Find(*call.arguments.AsMap(), "key")->AsString();
      }
    }
    return {};
  }

  ControllerTestRig& rig_;
  Stored stored_;
  size_t answered_ = 0;
};

// The trace lines recorded so far, as their fields by name ("area", "event", "stage", "code" …).
std::vector<std::map<std::string, std::string>> TraceLines() {
  std::vector<std::map<std::string, std::string>> lines;
  for (const std::string& text : DiagnosticLog::RecentLines()) {
    std::map<std::string, std::string> fields;
    std::istringstream words(text);
    std::string word;
    while (words >> word) {
      const size_t equals = word.find('=');
      if (equals != std::string::npos) fields[word.substr(0, equals)] = word.substr(equals + 1);
    }
    lines.push_back(std::move(fields));
  }
  return lines;
}

std::vector<std::map<std::string, std::string>> LinesOf(std::string_view area,
                                                        std::string_view event) {
  std::vector<std::map<std::string, std::string>> found;
  for (auto& line : TraceLines()) {
    if (line["area"] == area && line["event"] == event) found.push_back(line);
  }
  return found;
}

// The stages the start-up began, in order.
std::vector<std::string> BegunStartupStages() {
  std::vector<std::string> stages;
  for (auto& line : TraceLines()) {
    if ((line["area"] == "startup" || line["area"] == "storage") && line["event"] == "begin") {
      stages.push_back(line["stage"]);
    }
  }
  return stages;
}

void ScriptTunnels(ControllerTestRig& rig, const A& answer) {
  for (ScriptedChannelEnd* tunnel : {&rig.wireguard, &rig.openvpn}) {
    for (const char* method :
         {"isConnected", "isNetworkProtectionActive", "networkProtectionStatus", "disconnect"}) {
      tunnel->Script(method, answer);
    }
  }
}

class ControllerStartupTest : public ::testing::Test {
 protected:
  RecordedTrace trace_;
  ControllerTestRig rig_;
};

TEST_F(ControllerStartupTest, StepsRunInOrderOnAQuietComputer) {
  RunTask(rig_.controller->Initialize());
  const std::vector<std::string> expected = {
      "initialize",
      "preferences_theme",
      "preferences_protocol",
      "preferences_security",
      "windows_startup_preference",
      "preferences_auto_connect",
      "preferences_notifications",
      "preferences_favorites",
      "preferences_recent_locations",
      "native_preferences",
      "connectivity_listener",
      "preferences_language",
      "preferences_selected_location",
      "stored_device_binding",
      "saved_session_storage",
      "runtime_observation",
  };
  // The runtime's own reads trace under an area of their own.
  EXPECT_EQ(BegunStartupStages(), expected);

  AppController& c = *rig_.controller;
  EXPECT_TRUE(c.initialized());
  EXPECT_EQ(c.vpn_status(), VpnStatus::kDisconnected);
  EXPECT_TRUE(c.openVpnAvailable());
  EXPECT_EQ(c.message(), std::nullopt);
  EXPECT_TRUE(LinesOf("startup", "deferred").empty());
  EXPECT_FALSE(c.saved_session_verification_pending());
  const auto observed = LinesOf("startup", "completed");
  ASSERT_FALSE(observed.empty());
  EXPECT_EQ(observed.back().at("stage"), "initialize");
  EXPECT_EQ(observed.back().at("code"), "initialized");
  // The update check is started, not waited for.
  ASSERT_TRUE(TurnLoopUntil([&] { return !rig_.update.calls().empty(); }));
  EXPECT_EQ(rig_.update.calls().front().method, "getEnvironment");
}

// What is stored, read back: readable values as written, anything else as the default; only
// unreadable security settings are told to the user, and they leave every protection on.
TEST_F(ControllerStartupTest, StoredPreferencesAreReadLeniently) {
  struct Row {
    const char* name;
    Stored stored;
    std::function<void(const AppController&)> check;
  };
  const std::vector<Row> rows = {
      {"nothing stored",
       {},
       [](const AppController& c) {
         EXPECT_EQ(c.theme_mode(), ThemeMode::kLight);
         EXPECT_EQ(c.protocol_preference(), VpnProtocolPreference::kWireGuard);
         EXPECT_EQ(c.language(), AppLanguage::kSystem);
         EXPECT_EQ(c.security_settings(), SecuritySettings{});
         EXPECT_FALSE(c.autoConnectOnLaunch());
         EXPECT_TRUE(c.windowsNotifications());
         EXPECT_EQ(c.security_settings_message(), std::nullopt);
       }},
      {"dark, OpenVPN, German, switches off",
       {{"theme_mode", "dark"},
        {"vpn_protocol", "openvpn"},
        {"app_language", std::string(StorageValue(AppLanguage::kGerman))},
        {"security_settings", "v3|0|0|0|0"},
        {"auto_connect_on_launch", "true"},
        {"windows_notifications", "false"},
        {"favorite_locations", "a\n\nb\na"},
        {"current_device_id", "device-1"}},
       [](const AppController& c) {
         EXPECT_EQ(c.theme_mode(), ThemeMode::kDark);
         EXPECT_EQ(c.protocol_preference(), VpnProtocolPreference::kOpenVpn);
         EXPECT_EQ(c.connection_protocol(), VpnProtocol::kOpenVpn);
         EXPECT_EQ(c.language(), AppLanguage::kGerman);
         EXPECT_EQ(c.security_settings(), (SecuritySettings{false, false, false, false}));
         EXPECT_TRUE(c.autoConnectOnLaunch());
         EXPECT_FALSE(c.windowsNotifications());
         EXPECT_EQ(c.favorite_location_ids(), (std::vector<std::string>{"a", "b"}));
         // No saved session: the binding waits in the store for a sign-in whose list holds it.
         EXPECT_EQ(c.current_device_id(), std::nullopt);
       }},
      {"system theme, automatic protocol",
       {{"theme_mode", "system"}, {"vpn_protocol", "auto"}},
       [](const AppController& c) {
         EXPECT_EQ(c.theme_mode(), ThemeMode::kSystem);
         EXPECT_EQ(c.protocol_preference(), VpnProtocolPreference::kAutomatic);
         EXPECT_EQ(c.connection_protocol(), VpnProtocol::kWireGuard);
       }},
      {"unknown texts",
       {{"theme_mode", "blue"},
        {"vpn_protocol", "ipsec"},
        {"auto_connect_on_launch", "TRUE"},
        {"windows_notifications", "no"}},
       [](const AppController& c) {
         EXPECT_EQ(c.theme_mode(), ThemeMode::kLight);
         EXPECT_EQ(c.protocol_preference(), VpnProtocolPreference::kWireGuard);
         EXPECT_FALSE(c.autoConnectOnLaunch());
         EXPECT_TRUE(c.windowsNotifications());
       }},
      {"WireGuard named",
       {{"vpn_protocol", "wireguard"}},
       [](const AppController& c) {
         EXPECT_EQ(c.protocol_preference(), VpnProtocolPreference::kWireGuard);
       }},
      {"older security form",
       {{"security_settings", "v1|0|1|0|1"}},
       [](const AppController& c) {
         EXPECT_EQ(c.security_settings(), (SecuritySettings{false, true, true, true}));
         EXPECT_EQ(c.security_settings_message(), std::nullopt);
       }},
      {"unreadable security settings",
       {{"security_settings", "v3|1|1|true|1"}},
       [](const AppController& c) {
         EXPECT_EQ(c.security_settings(), SecuritySettings{});
         EXPECT_EQ(c.security_settings_message(), kUnreadableSecuritySettingsText);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ControllerTestRig rig;
    StoreServer(rig, row.stored).RunStartup();
    EXPECT_TRUE(rig.controller->initialized());
    row.check(*rig.controller);
    SettleLoop();
  }
}

// Security settings read as all off must still reach both tunnel channels before any tunnel call.
TEST_F(ControllerStartupTest, StoredSwitchesReachBothTunnelChannels) {
  StoreServer(rig_, {{"security_settings", "v3|0|1|0|1"}}).RunStartup();
  const TypedValue expected =
      TypedValueMap{{"killSwitch", false}, {"dnsProtection", true}, {"webRtcProtection", false}};
  for (const auto& [protocol, end] : {std::pair{VpnProtocol::kWireGuard, &rig_.wireguard},
                                      std::pair{VpnProtocol::kOpenVpn, &rig_.openvpn}}) {
    end->Script("prepareConnection", A::Value(nullptr));
    RunTask(rig_.peer.PrepareNetworkProtection(protocol));
    EXPECT_EQ(end->ArgumentsOf("prepareConnection"), std::vector<TypedValue>{expected});
  }
}

TEST_F(ControllerStartupTest, AStoreFailingEveryReadLeavesTheDefaultsAndSaysSo) {
  rig_.store.Script("read", A::Error("secure_store_unavailable", "The store cannot be read."));
  rig_.store.Script("write", A::Error("secure_store_unavailable", "The store cannot be written."));
  RunTask(rig_.controller->Initialize());
  AppController& c = *rig_.controller;
  EXPECT_TRUE(c.initialized());
  EXPECT_EQ(c.theme_mode(), ThemeMode::kLight);
  EXPECT_EQ(c.protocol_preference(), VpnProtocolPreference::kWireGuard);
  EXPECT_EQ(c.security_settings(), SecuritySettings{});
  EXPECT_TRUE(c.windowsNotifications());
  EXPECT_FALSE(c.autoConnectOnLaunch());
  EXPECT_EQ(c.security_settings_message(), kUnreadableSecuritySettingsText);
  EXPECT_TRUE(rig_.peer.token_store_unreadable());
  EXPECT_TRUE(c.saved_session_verification_pending());
  const auto fallback = LinesOf("startup", "fallback");
  ASSERT_EQ(fallback.size(), 1U);
  EXPECT_EQ(fallback[0].at("code"), "secure_defaults");
  // Each failed read is traced with the time it took.
  const auto failed = LinesOf("startup", "failed");
  ASSERT_FALSE(failed.empty());
  for (const auto& line : failed) EXPECT_TRUE(line.count("duration_ms")) << line.at("stage");
  EXPECT_EQ(LinesOf("account", "saved_session_storage_unavailable").size(), 1U);
  SettleLoop();
}

// Whatever way every channel fails, start-up ends, initialized, with the runtime's state left to
// verify.
TEST_F(ControllerStartupTest, EveryChannelFailingStillEndsTheStartup) {
  struct Row {
    const char* name;
    A answer;
  };
  const std::vector<Row> rows = {
      {"channel error", A::Error("broker_unavailable", "The VPN service is not reachable.")},
      {"missing handler", A::NotImplemented()},
      {"bad reply", A::Value(int32_t{7})},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ControllerTestRig rig;
    for (const char* method : {"read", "write", "delete"}) rig.store.Script(method, row.answer);
    ScriptTunnels(rig, row.answer);
    rig.openvpn.Script("isAvailable", row.answer);
    rig.window.Script("isLaunchAtStartupEnabled", row.answer);
    rig.window.Script("setLaunchAtStartup", row.answer);
    rig.update.Script("getEnvironment", row.answer);
    RunTask(rig.controller->Initialize());
    AppController& c = *rig.controller;
    EXPECT_TRUE(c.initialized());
    EXPECT_EQ(c.vpn_status(), VpnStatus::kError);
    EXPECT_TRUE(c.runtimeVerificationPending());
    EXPECT_FALSE(c.openVpnAvailable());
    EXPECT_TRUE(c.saved_session_verification_pending());
    EXPECT_EQ(c.security_settings_message(), kUnreadableSecuritySettingsText);
    // The account's data waits for the runtime.
    EXPECT_FALSE(c.locationsLoading());
    EXPECT_FALSE(c.locationCatalogueAvailable());
    EXPECT_FALSE(c.deviceCatalogueAvailable());
    SettleLoop();
  }
}

TEST_F(ControllerStartupTest, TheRuntimesTwoReadsRunSideBySide) {
  rig_.wireguard.Script("isConnected", A::Late());
  rig_.openvpn.Script("isAvailable", A::Late());
  Started startup(rig_.controller->Initialize());
  ASSERT_TRUE(TurnLoopUntil(
      [&] { return rig_.wireguard.HeldCount() == 1 && rig_.openvpn.HeldCount() == 1; }));
  rig_.openvpn.TakeHeld("isAvailable")->Success(TypedValue(true));
  rig_.wireguard.TakeHeld("isConnected")->Success(TypedValue(false));
  ASSERT_TRUE(TurnLoopUntil([&] { return startup.done(); }));
  EXPECT_FALSE(startup.failure());
  EXPECT_TRUE(rig_.controller->openVpnAvailable());
  SettleLoop();
}

// A sign-in or sign-out while the runtime is read: the start-up ends without acting for the old
// session (the runtime unreachable would otherwise defer both the connection at launch and the
// account's data), but the controller still becomes initialized.
TEST_F(ControllerStartupTest, ASessionChangeWhileTheRuntimeIsReadEndsTheStartupQuietly) {
  ScriptTunnels(rig_, A::Error("broker_unavailable", "The VPN service is not reachable."));
  rig_.openvpn.Script("isAvailable", A::Late());
  StoreServer store(rig_, {{"auto_connect_on_launch", "true"}, {"access_token", "token"}});
  Started startup(rig_.controller->Initialize());
  store.ServeUntil([&] {
    return rig_.openvpn.HeldCount() == 1 && rig_.controller->runtimeVerificationPending();
  });
  rig_.peer.SetSessionEpoch(rig_.controller->session_epoch() + 1);
  rig_.openvpn.TakeHeld("isAvailable")->Success(TypedValue(true));
  store.ServeUntil([&] { return startup.done(); });
  EXPECT_FALSE(startup.failure());

  AppController& c = *rig_.controller;
  EXPECT_TRUE(c.initialized());
  EXPECT_FALSE(c.deferred_startup_auto_connect());
  EXPECT_TRUE(LinesOf("startup", "deferred").empty());
  EXPECT_TRUE(c.locationsLoading());
  EXPECT_TRUE(c.locationCatalogueAvailable());
  EXPECT_TRUE(c.deviceCatalogueAvailable());
}

// A kill switch left blocking traffic by an interrupted tunnel: with a saved session and automatic
// reconnect on, the start-up reconnects that protocol, and the account's data waits either way.
TEST_F(ControllerStartupTest, ProtectionLeftBlockingIsReconnectedBeforeTheAccountsData) {
  struct Row {
    const char* name;
    Stored stored;
    std::optional<VpnProtocol> reconnected;
  };
  const std::vector<Row> rows = {
      {"saved session", {{"access_token", "token"}}, VpnProtocol::kWireGuard},
      {"no saved session", {}, std::nullopt},
      {"automatic reconnect off",
       {{"access_token", "token"}, {"security_settings", "v3|1|1|1|0"}},
       std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ControllerTestRig rig;
    rig.wireguard.Script("networkProtectionStatus", A::Value(ProtectionStatusValue(true, true)));
    rig.wireguard.Script("isNetworkProtectionActive", A::Value(true));
    StoreServer(rig, row.stored).RunStartup();
    AppController& c = *rig.controller;
    EXPECT_EQ(c.vpn_status(), VpnStatus::kBlocked);
    EXPECT_EQ(c.retained_protection_protocol(), VpnProtocol::kWireGuard);
    EXPECT_EQ(rig.peer.reconnect_protocol(), row.reconnected);
    const std::vector<std::string>& events = trace_.events();
    EXPECT_EQ(std::count(events.begin(), events.end(), "startup deferred retained_protection"), 1);
    EXPECT_FALSE(c.locationCatalogueAvailable());
    trace_.Clear();
  }
}

// An automatic connection at launch waits for the runtime only when the runtime did not answer at
// all, a session is stored and the user asked for it.
TEST_F(ControllerStartupTest, AutoConnectIsDeferredOnlyWhenTheRuntimeIsUnreachable) {
  struct Row {
    const char* name;
    Stored stored;
    std::optional<std::string> runtime_failure;
    bool deferred;
  };
  const Stored both = {{"auto_connect_on_launch", "true"}, {"access_token", "token"}};
  const std::vector<Row> rows = {
      {"all conditions", both, "broker_unavailable", true},
      {"auto-connect off", {{"access_token", "token"}}, "broker_unavailable", false},
      {"no saved session", {{"auto_connect_on_launch", "true"}}, "broker_unavailable", false},
      {"runtime answered", both, std::nullopt, false},
      {"runtime failed otherwise", both, "broker_response_timeout", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ControllerTestRig rig;
    if (row.runtime_failure) ScriptTunnels(rig, A::Error(*row.runtime_failure, "Failed."));
    StoreServer(rig, row.stored).RunStartup();
    AppController& c = *rig.controller;
    EXPECT_EQ(c.runtimeVerificationPending(), row.runtime_failure.has_value());
    EXPECT_EQ(c.deferred_startup_auto_connect(), row.deferred);
    const std::vector<std::string>& events = trace_.events();
    EXPECT_EQ(
        std::count(events.begin(), events.end(), "startup deferred runtime_verification_pending"),
        row.runtime_failure ? 1 : 0);
    trace_.Clear();
    SettleLoop();
  }
}

// Update failures reach the trace once per new code; a check that starts again forgets the last.
TEST_F(ControllerStartupTest, AnUpdateFailureIsReportedOncePerCode) {
  AppController& c = *rig_.controller;
  std::vector<std::string> reported;
  c.SetDiagnosticFailureSink([&](const std::string& code, const std::string& operation,
                                 const std::string& stage, std::optional<int64_t> http_status) {
    reported.push_back(code + "/" + operation + "/" + stage + "/" +
                       (http_status ? std::to_string(*http_status) : "-"));
  });
  EXPECT_THROW(c.SetDiagnosticFailureSink([](const std::string&, const std::string&,
                                             const std::string&, std::optional<int64_t>) {}),
               StateError);
  rig_.update.Script("getEnvironment", A::Error("update_environment_unavailable", "No environment.",
                                                TypedValueMap{{"windows_error", int64_t{5}}}));

  RunTask(c.updates().CheckForUpdates());
  auto failed = LinesOf("update", "failed");
  ASSERT_EQ(failed.size(), 1U);
  EXPECT_EQ(failed[0].at("code"), "update_environment_unavailable");
  EXPECT_EQ(failed[0].at("windows_error"), "5");
  EXPECT_EQ(reported, std::vector<std::string>{"update_environment_unavailable/update/startup/-"});

  // The listener told again of the same failure: nothing new.
  rig_.peer.OnUpdateChanged();
  rig_.peer.OnUpdateChanged();
  EXPECT_EQ(LinesOf("update", "failed").size(), 1U);
  EXPECT_EQ(reported.size(), 1U);

  // The next check clears the failure when it starts, so the same code is new again.
  RunTask(c.updates().CheckForUpdates());
  EXPECT_EQ(LinesOf("update", "failed").size(), 2U);
  EXPECT_EQ(reported.size(), 2U);
  SettleLoop();
}

}  // namespace
}  // namespace kivovpn::app::testing
