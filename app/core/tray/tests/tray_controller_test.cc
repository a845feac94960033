/*
 * Drives a TrayController from both sides, through a scripted end of the tray channel and an
 * AppController test rig, and checks the calls it makes on the tray and window channels. A test
 * changes state through the rig's peer and calls Notify, or sends an event as the tray would, then
 * settles the loop before it reads the recorded calls. An answer has to be scripted before the
 * step that triggers its call. Tests that compare call counts across a table build a fresh rig for
 * each case. The French labels follow from the language callback given to the tray; the last test
 * gives none and goes by QLocale instead.
 */
#include "app/core/tray/tray_controller.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QEvent>
#include <QLocale>
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "app/core/tests/controller_test_rig.h"
#include "app/runtime/testing/recorded_trace.h"

namespace kivovpn::app {
namespace {

using codec::TypedValue;
using codec::TypedValueMap;
using testing::ScriptedAnswer;
using testing::ScriptedChannelEnd;

// Yields "(none)" when the arguments are no map, the key is absent or its value is no string, so a
// wrong call fails a comparison with readable text instead of dereferencing null.
std::string Text(const TypedValue& arguments, std::string_view key) {
  const TypedValueMap* map = arguments.AsMap();
  const TypedValue* value = map ? codec::Find(*map, key) : nullptr;
  return value && value->AsString() ? *value->AsString() : std::string("(none)");
}

// The labels of a setContextMenu call's items, "-" for a separator, "~" before a disabled one.
std::vector<std::string> MenuLabels(const TypedValue& arguments) {
  std::vector<std::string> labels;
  const TypedValueMap* map = arguments.AsMap();
  const TypedValue* items = map ? codec::Find(*map, "items") : nullptr;
  // Arguments without an item list give no labels, which differs from any real menu in a
  // comparison.
  if (!items || !items->AsList()) return labels;
  for (const TypedValue& item : *items->AsList()) {
    // The type is tested before the disabled flag: a separator is itself sent as disabled with a
    // null label, and would otherwise read "~(none)".
    if (Text(item, "type") == "separator") {
      labels.push_back("-");
      continue;
    }
    // Each item has to be a map, and its disabled field, where present, a bool; both are
    // dereferenced unchecked. An item without the field counts as enabled.
    const TypedValue* disabled = codec::Find(*item.AsMap(), "disabled");
    labels.push_back((disabled && *disabled->AsBool() ? "~" : "") + Text(item, "label"));
  }
  return labels;
}

// The members' order matters: tray_end_ is built from rig_.pair and so follows rig_, and tray_
// comes last because it works on everything above it.
class TrayControllerTest : public ::testing::Test {
 protected:
  TrayControllerTest() {
    // Default answers that let every step succeed. A test scripts a method again to replace its
    // answer for the calls that follow.
    for (const char* method : {"setIcon", "setToolTip", "setContextMenu", "popUpContextMenu"}) {
      tray_end_.Script(method, ScriptedAnswer::Value(nullptr));
    }
    for (const char* method : {"show", "setTrayAvailable", "showNotification"}) {
      rig_.window.Script(method, ScriptedAnswer::Value(nullptr));
    }
  }

  ~TrayControllerTest() override {
    // Work still queued runs while the tray, the rig and the channel end all exist; only then is
    // the tray destroyed. Its callbacks capture this fixture, so it must not outlive it.
    testing::SettleLoop();
    tray_.reset();
  }

  TrayController& MakeTray() {
    // The tray gets a reference to the rig's controller and channels. The last argument supplies
    // the platform language, here fr-FR, which is why the expected texts are French although no
    // test sets a language first.
    tray_ = std::make_unique<TrayController>(
        *rig_.controller, rig_.channels,
        [this] {
          exit_requests_.push_back(static_cast<int>(rig_.window.ArgumentsOf("show").size()));
        },
        nullptr, [this] { return platform_language_; });
    return *tray_;
  }

  TrayController& Initialized() {
    TrayController& tray = MakeTray();
    // Initialize is run to its end and the loop settled, so a test that starts here finds the
    // initialization's calls already recorded and has to count from there.
    testing::RunTask(tray.Initialize());
    testing::SettleLoop();
    return tray;
  }

  // The controller's change, as the controller sends it.
  void Change(VpnStatus status) {
    // Does not settle the loop, unlike Event. Two changes can so be sent back to back, before the
    // tray's work for the first has finished; the caller settles before it reads results.
    rig_.peer.SetStatus(status);
    rig_.peer.Notify();
  }

  void Event(std::string_view method, std::optional<TypedValue> arguments = std::nullopt) {
    tray_end_.SendEvent(method, std::move(arguments));
    // Settled here, so the effects of the event can be checked right after the call, except for
    // work that waits on a held answer.
    testing::SettleLoop();
  }

  std::vector<std::string> TrayMethods() const {
    std::vector<std::string> methods;
    for (const auto& call : tray_end_.calls()) methods.push_back(call.method);
    return methods;
  }

  // Every setTrayAvailable call in order, repeats included: {true, false, false} means the loss
  // was told twice. Each call must carry a bool under "available", as it is dereferenced
  // unchecked.
  std::vector<bool> Availability() const {
    std::vector<bool> told;
    for (const TypedValue& arguments : rig_.window.ArgumentsOf("setTrayAvailable")) {
      told.push_back(*codec::Find(*arguments.AsMap(), "available")->AsBool());
    }
    return told;
  }

  std::vector<std::string> NotificationTitles() const {
    std::vector<std::string> titles;
    for (const TypedValue& arguments : rig_.window.ArgumentsOf("showNotification")) {
      titles.push_back(Text(arguments, "title"));
    }
    return titles;
  }

  std::string LastToolTip() const {
    const auto tips = tray_end_.ArgumentsOf("setToolTip");
    return tips.empty() ? "(none)" : Text(tips.back(), "text");
  }

  // Declared first, so it exists before the tray does anything and is destroyed after it. Tests
  // look for lines such as "tray available -" in it.
  testing::RecordedTrace trace_;
  testing::ControllerTestRig rig_;
  ScriptedChannelEnd tray_end_{rig_.pair, kTrayChannel};
  QString platform_language_ = QStringLiteral("fr-FR");
  std::vector<int> exit_requests_;  // how many "show" calls came before each
  std::unique_ptr<TrayController> tray_;
};

TEST_F(TrayControllerTest, InitializeSetsIconToolTipAndMenuThenTellsTheDesktopClient) {
  TrayController& tray = Initialized();

  // The tool tip is set twice: first the bare application name, then the name with the VPN status,
  // sent just before the menu. Later refreshes send only that second pair.
  EXPECT_EQ(TrayMethods(),
            (std::vector<std::string>{"setIcon", "setToolTip", "setToolTip", "setContextMenu"}));
  const std::string icon = Text(tray_end_.calls()[0].arguments, "path");
  EXPECT_EQ(icon, QDir(QCoreApplication::applicationDirPath())
                      .filePath(QStringLiteral("kivovpn_tray.ico"))
                      .toStdString());
  EXPECT_EQ(Text(tray_end_.calls()[1].arguments, "text"), "KivoVPN");
  EXPECT_EQ(Text(tray_end_.calls()[2].arguments, "text"), "KivoVPN — VPN : vérification en cours");
  EXPECT_EQ(MenuLabels(tray_end_.calls()[3].arguments),
            (std::vector<std::string>{"Ouvrir KivoVPN", "~VPN : vérification en cours", "-",
                                      "Se connecter", "Choisir un emplacement", "Réglages", "Aide",
                                      "-", "Quitter KivoVPN"}));
  // Exactly the fields the plug-in reads, ids by position.
  const TypedValue& separator =
      codec::Find(*tray_end_.calls()[3].arguments.AsMap(), "items")->AsList()->at(2);
  // The separator is at index 2 and has id 3, so ids are the index plus one and separators use
  // them up too. That makes the quit entry, ninth in the list, id 9, the number the click test
  // sends.
  EXPECT_EQ(separator, TypedValue(TypedValueMap{{"id", int64_t{3}},
                                                {"key", nullptr},
                                                {"type", "separator"},
                                                {"label", nullptr},
                                                {"disabled", true}}));
  // Told once, and only true: no false is sent while the initialization is still on its way.
  EXPECT_EQ(Availability(), std::vector<bool>{true});
  EXPECT_TRUE(tray.available());
  EXPECT_TRUE(tray.attached());
  const auto& events = trace_.events();
  EXPECT_NE(std::find(events.begin(), events.end(), "tray available -"), events.end());
}

// Initialization stops at the first step that fails. Each case lists the calls expected up to and
// including the failing one, whether the answer is an error, not implemented or none at all.
TEST_F(TrayControllerTest, AFailedStepLeavesTheTrayUnavailableAndTheDesktopClientTold) {
  struct Case {
    const char* method;
    ScriptedAnswer answer;
    std::vector<std::string> methods;
  };
  // A failing setToolTip shows up once, as the first of the two calls already ends the
  // initialization. A failing setContextMenu comes after both tool tips, so that case lists four
  // calls.
  const std::vector<Case> cases = {
      {"setIcon", ScriptedAnswer::Error("tray_unavailable", "No notification area."), {"setIcon"}},
      {"setIcon", ScriptedAnswer::NotImplemented(), {"setIcon"}},
      {"setToolTip", ScriptedAnswer::Error("invalid_argument", "x"), {"setIcon", "setToolTip"}},
      {"setContextMenu",
       ScriptedAnswer::None(),
       {"setIcon", "setToolTip", "setToolTip", "setContextMenu"}},
  };
  for (const Case& c : cases) {
    testing::ControllerTestRig rig;
    ScriptedChannelEnd end{rig.pair, kTrayChannel};
    for (const char* method : {"setIcon", "setToolTip", "setContextMenu"}) {
      end.Script(method, ScriptedAnswer::Value(nullptr));
    }
    // Has to follow the loop above, since the last script for a method is the one that answers.
    end.Script(c.method, c.answer);
    rig.window.Script("setTrayAvailable", ScriptedAnswer::Value(nullptr));
    rig.window.Script("show", ScriptedAnswer::Value(nullptr));
    TrayController tray(*rig.controller, rig.channels, {}, nullptr, [] { return QString("fr"); });
    testing::RunTask(tray.Initialize());
    testing::SettleLoop();

    std::vector<std::string> methods;
    for (const auto& call : end.calls()) methods.push_back(call.method);
    EXPECT_EQ(methods, c.methods) << c.method;
    EXPECT_FALSE(tray.available()) << c.method;
    const auto told = rig.window.ArgumentsOf("setTrayAvailable");
    // Exactly one call: the failure is told, but not repeated or preceded by a true. ASSERT also
    // guards the index on the next line.
    ASSERT_EQ(told.size(), 1u) << c.method;
    EXPECT_EQ(told[0], TypedValue(TypedValueMap{{"available", false}})) << c.method;
    // Still listening: the controller's changes refresh nothing while the tray is gone.
    EXPECT_TRUE(tray.attached());
    // A change that would normally send a tool tip and a menu must leave the call count as it was.
    rig.peer.Notify();
    testing::SettleLoop();
    EXPECT_EQ(end.calls().size(), c.methods.size()) << c.method;
  }
}

TEST_F(TrayControllerTest, ANotificationAreaThatComesLaterRestoresTheTray) {
  // Replaces the constructor's answer before the tray is made, so the very first step fails.
  tray_end_.Script("setIcon", ScriptedAnswer::Error("tray_unavailable", "No notification area."));
  TrayController& tray = Initialized();
  EXPECT_EQ(Availability(), std::vector<bool>{false});

  Event("iconAvailable");
  EXPECT_TRUE(tray.available());
  EXPECT_EQ(Availability(), (std::vector<bool>{false, true}));
  // Only one setIcon, the failed one: on iconAvailable the tray sends the status tool tip and the
  // menu without setting the icon again.
  EXPECT_EQ(TrayMethods(), (std::vector<std::string>{"setIcon", "setToolTip", "setContextMenu"}));

  // Lost and back again; each time a new generation.
  const int64_t generation = tray.generation();
  Event("iconUnavailable");
  EXPECT_FALSE(tray.available());
  // The loss alone already raises the generation, which is how work begun before it can be
  // recognised as outdated.
  EXPECT_GT(tray.generation(), generation);
  Change(VpnStatus::kConnecting);
  // Three calls so far: the failed setIcon, then the restore's tool tip and menu. The change to
  // connecting adds none while the tray is gone.
  EXPECT_EQ(tray_end_.calls().size(), 3u);
  Event("iconAvailable");
  EXPECT_EQ(Availability(), (std::vector<bool>{false, true, false, true}));
  // The second restore adds its tool tip and menu: 3 + 2 = 5.
  EXPECT_EQ(tray_end_.calls().size(), 5u);
  const auto& events = trace_.events();
  // Two of each: unavailable for the failed initialization and for the later loss, available for
  // the two restores.
  EXPECT_EQ(std::count(events.begin(), events.end(), "tray unavailable -"), 2);
  EXPECT_EQ(std::count(events.begin(), events.end(), "tray available -"), 2);
}

// What is shown depends on the status before as well as the new one. Connected to disconnected is
// a loss and gives a balloon; with disconnecting in between it gives none. Connected to blocked
// counts as a loss too, and a repeated status gives nothing new.
TEST_F(TrayControllerTest, NotificationsForEachStatusTheControllerPassesThrough) {
  struct Case {
    const char* name;
    std::vector<VpnStatus> statuses;
    bool initialized = true;
    bool notifications = true;
    bool verification_pending = false;
    std::vector<std::string> titles;
  };
  using S = VpnStatus;
  const std::vector<Case> cases = {
      {"loss found by the health check",
       {S::kConnecting, S::kConnected, S::kDisconnected},
       true,
       true,
       false,
       {"VPN connecté", "VPN déconnecté"}},
      {"a user's disconnect stays silent",
       {S::kConnected, S::kDisconnecting, S::kDisconnected},
       true,
       true,
       false,
       {"VPN connecté"}},
      {"kill switch holds the loss",
       {S::kConnected, S::kBlocked},
       true,
       true,
       false,
       {"VPN connecté", "VPN déconnecté"}},
      {"a failed connect",
       {S::kPreparing, S::kConnecting, S::kError},
       true,
       true,
       false,
       {"Connexion VPN impossible"}},
      {"the same status again",
       {S::kConnected, S::kConnected},
       true,
       true,
       false,
       {"VPN connecté"}},
      {"not initialized", {S::kConnected, S::kDisconnected}, false, true, false, {}},
      {"notifications off", {S::kConnected, S::kDisconnected}, true, false, false, {}},
      {"verification pending", {S::kConnected, S::kBlocked}, true, true, true, {}},
  };
  for (const Case& c : cases) {
    testing::ControllerTestRig rig;
    ScriptedChannelEnd end{rig.pair, kTrayChannel};
    for (const char* method : {"setIcon", "setToolTip", "setContextMenu"}) {
      end.Script(method, ScriptedAnswer::Value(nullptr));
    }
    for (const char* method : {"setTrayAvailable", "showNotification"}) {
      rig.window.Script(method, ScriptedAnswer::Value(nullptr));
    }
    TrayController tray(*rig.controller, rig.channels, {}, nullptr, [] { return QString("fr"); });
    testing::RunTask(tray.Initialize());
    // Set after Initialize and before the first status, without a Notify of their own, so they
    // take effect with the first change and add no tool tip to the count below.
    rig.peer.SetInitialized(c.initialized);
    rig.peer.SetWindowsNotifications(c.notifications);
    rig.peer.SetRuntimeVerificationPending(c.verification_pending);
    // Each change is told at once, with nothing in between: no status may be skipped.
    for (const VpnStatus status : c.statuses) {
      rig.peer.SetStatus(status);
      rig.peer.Notify();
    }
    testing::SettleLoop();
    std::vector<std::string> titles;
    for (const TypedValue& arguments : rig.window.ArgumentsOf("showNotification")) {
      titles.push_back(Text(arguments, "title"));
    }
    EXPECT_EQ(titles, c.titles) << c.name;
    // The tray follows the status whatever the notifications do.
    const auto tips = end.ArgumentsOf("setToolTip");
    // Initialization sends two tool tips and each change one more, even for a repeated status. The
    // first case has three statuses and so expects 2 + 3 = 5; the silent cases with two expect 4.
    EXPECT_EQ(tips.size(), 2 + c.statuses.size()) << c.name;
  }
}

// The loop is settled only after the last change, when the language is French again. The English
// title in the middle therefore shows that each text is chosen when its change arrives, not when
// it is sent.
TEST_F(TrayControllerTest, TheConnectedBalloonNamesTheLocationInTheLanguageShown) {
  Initialized();
  rig_.peer.SetInitialized(true);
  Location paris;
  paris.id = "fr-par";
  paris.display_name = "Paris";
  rig_.peer.SetLocations({paris});
  rig_.peer.SetConnectedLocation("fr-par", std::nullopt);
  Change(VpnStatus::kConnected);
  rig_.peer.SetLanguage(AppLanguage::kEnglish);
  Change(VpnStatus::kDisconnected);
  // An id that is not among the locations: the balloon falls back to the general sentence without
  // a place name.
  rig_.peer.SetConnectedLocation("gone", std::nullopt);
  rig_.peer.SetLanguage(AppLanguage::kFrench);
  Change(VpnStatus::kConnected);
  testing::SettleLoop();

  const auto shown = rig_.window.ArgumentsOf("showNotification");
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(Text(shown[0], "message"), "Connexion établie sur Paris.");
  EXPECT_EQ(Text(shown[1], "title"), "VPN disconnected");
  EXPECT_EQ(Text(shown[2], "message"), "Votre connexion VPN est maintenant protégée.");
  const auto& events = trace_.events();
  // The trace names the kind of notification, not its text, so both connected balloons count
  // together whatever their message.
  EXPECT_EQ(std::count(events.begin(), events.end(), "tray notification connected"), 2);
  EXPECT_EQ(std::count(events.begin(), events.end(), "tray notification unexpected_disconnection"),
            1);
}

// One tray serves all cases, so each starts from the state the previous one was reset to. The tool
// tip and the disabled status entry must carry the same text, while the connection entry depends
// on more than the status.
TEST_F(TrayControllerTest, TheMenuReadsTheControllersState) {
  struct Case {
    const char* name;
    std::function<void(testing::AppControllerPeer&)> arrange;
    std::string status;
    std::string connection;  // "~" before a disabled item
  };
  const std::vector<Case> cases = {
      {"signed out", [](auto&) {}, "VPN : non protégé", "Se connecter"},
      {"signed in",
       [](testing::AppControllerPeer& peer) {
         peer.SetProfile(UserProfile{.user_id = "u", .email = "a@kivo.test", .first_name = "A"});
       },
       "VPN : non protégé", "Connexion rapide"},
      {"connected", [](auto& peer) { peer.SetStatus(VpnStatus::kConnected); }, "VPN : protégé",
       "Déconnecter"},
      {"retained protection", [](auto& peer) { peer.SetRetainedProtocol(VpnProtocol::kWireGuard); },
       "VPN : non protégé", "Déconnecter"},
      {"verification pending", [](auto& peer) { peer.SetVerificationPending(true); },
       "État VPN inconnu", "Réessayer"},
      {"a command runs",
       [](auto& peer) {
         // Both are needed for this case: the status gives the connecting text, the running
         // command disables the entry.
         peer.SetStatus(VpnStatus::kConnecting);
         peer.SetCommandRunning(true);
       },
       "VPN : connexion en cours", "~Se connecter"},
      {"runtime held by another user",
       [](auto& peer) {
         // Protection active for another user does not count as this user's own: the status stays
         // not protected and connecting is disabled.
         peer.SetLastProtectionStatus(
             VpnProtocol::kWireGuard,
             NetworkProtectionStatus{.active = true, .owned_by_another_user = true});
       },
       "VPN : non protégé", "~Se connecter"},
  };
  Initialized();
  rig_.peer.SetInitialized(true);
  for (const Case& c : cases) {
    c.arrange(rig_.peer);
    rig_.peer.Notify();
    testing::SettleLoop();
    const auto menus = tray_end_.ArgumentsOf("setContextMenu");
    // The last menu is the one for this case. Index 0 opens the window, 1 is the status, 2 a
    // separator and 3 the connection entry.
    const std::vector<std::string> labels = MenuLabels(menus.back());
    EXPECT_EQ(labels[1], "~" + c.status) << c.name;
    EXPECT_EQ(labels[3], c.connection) << c.name;
    EXPECT_EQ(LastToolTip(), "KivoVPN — " + c.status) << c.name;
    // Back to a quiet controller for the next case.
    rig_.peer.SetCommandRunning(false);
    rig_.peer.SetStatus(VpnStatus::kDisconnected);
    rig_.peer.SetProfile(std::nullopt);
    rig_.peer.SetRetainedProtocol(std::nullopt);
    rig_.peer.SetVerificationPending(false);
    rig_.peer.SetLastProtectionStatus(VpnProtocol::kWireGuard, NetworkProtectionStatus{});
  }
}

TEST_F(TrayControllerTest, MenuItemsAndButtonsShowTheirSectionOrAskToQuit) {
  struct Case {
    std::string method;
    TypedValue arguments;
    std::optional<AppSection> section;  // none: the section stays
    size_t shows;
    std::vector<std::string> tray_calls;  // after the initialization's
    bool sign_in_prompt = false;
    // Each entry is the number of "show" calls made before the request. {1} for the quit entry
    // means the window was shown first and the user asked afterwards.
    std::vector<int> exit_requests = {};
  };
  const auto click = [](int64_t id) { return TypedValue(TypedValueMap{{"id", id}}); };
  const auto button = [](const char* name) { return TypedValue(TypedValueMap{{"button", name}}); };
  // Ids 1 to 9 follow the menu's order. Id 2 is the disabled status entry and 10 lies past the
  // end; both do nothing. Id 4 is the connection entry, which prompts for sign-in because no
  // profile is set. Only the press of a button acts, so mouseUp changes nothing.
  const std::vector<Case> cases = {
      {"menuItemClick", click(1), AppSection::kConnection, 1, {}},
      {"menuItemClick", click(2), std::nullopt, 0, {}},
      {"menuItemClick", click(4), AppSection::kConnection, 1, {}, true},
      {"menuItemClick", click(5), AppSection::kLocations, 1, {}},
      {"menuItemClick", click(6), AppSection::kSettings, 1, {}},
      {"menuItemClick", click(7), AppSection::kHelp, 1, {}},
      {"menuItemClick", click(9), std::nullopt, 1, {}, false, {1}},
      {"menuItemClick", click(10), std::nullopt, 0, {}},
      {"mouseDown", button("left"), AppSection::kConnection, 1, {}},
      {"mouseDown", button("right"), std::nullopt, 0, {"popUpContextMenu"}},
      {"mouseDown", button("middle"), std::nullopt, 0, {}},
      {"mouseUp", button("left"), std::nullopt, 0, {}},
  };
  for (const Case& c : cases) {
    testing::ControllerTestRig rig;
    ScriptedChannelEnd end{rig.pair, kTrayChannel};
    for (const char* method : {"setIcon", "setToolTip", "setContextMenu", "popUpContextMenu"}) {
      end.Script(method, ScriptedAnswer::Value(nullptr));
    }
    for (const char* method : {"setTrayAvailable", "show"}) {
      rig.window.Script(method, ScriptedAnswer::Value(nullptr));
    }
    std::vector<int> exit_requests;
    TrayController tray(
        *rig.controller, rig.channels,
        [&] { exit_requests.push_back(static_cast<int>(rig.window.ArgumentsOf("show").size())); },
        nullptr, [] { return QString("fr"); });
    testing::RunTask(tray.Initialize());
    rig.peer.SetInitialized(true);
    // No entry of the table leads to this section, so a section that was left alone can be told
    // from one that was selected.
    rig.controller->SelectSection(AppSection::kDevices);
    testing::SettleLoop();
    const size_t before = end.calls().size();

    end.SendEvent(c.method, c.arguments);
    testing::SettleLoop();

    EXPECT_EQ(rig.controller->selected_section(), c.section.value_or(AppSection::kDevices))
        << c.method;
    EXPECT_EQ(rig.window.ArgumentsOf("show").size(), c.shows) << c.method;
    std::vector<std::string> calls;
    for (size_t i = before; i < end.calls().size(); ++i) {
      // Tool tips and menus are left out because they belong to ordinary refreshes; what remains
      // are the calls the event itself caused, such as popUpContextMenu.
      if (end.calls()[i].method != "setToolTip" && end.calls()[i].method != "setContextMenu") {
        calls.push_back(end.calls()[i].method);
      }
    }
    EXPECT_EQ(calls, c.tray_calls) << c.method;
    EXPECT_EQ(rig.peer.sign_in_prompt(), c.sign_in_prompt) << c.method;
    EXPECT_EQ(exit_requests, c.exit_requests) << c.method;
  }
}

// Each block holds an answer back, overtakes the waiting work with a loss or a dispose, then
// releases the answer. The blocks build on each other: they share one tray, and the availability
// list grows from one to the next.
TEST_F(TrayControllerTest, WorkOfAnOlderGenerationDoesNothing) {
  // A refresh overtaken by the loss of the tray: its failure tells nobody again.
  {
    TrayController& tray = Initialized();
    tray_end_.Script("setContextMenu", ScriptedAnswer::Late());
    Change(VpnStatus::kConnecting);
    testing::SettleLoop();
    ASSERT_EQ(tray_end_.HeldCount(), 1u);
    Event("iconUnavailable");
    // This failure would normally make the tray unavailable and tell the desktop client. The loss
    // has already done so, hence a single false after the initial true.
    tray_end_.TakeHeld("setContextMenu")->Error("invalid_argument", "late", std::nullopt);
    testing::SettleLoop();
    EXPECT_EQ(Availability(), (std::vector<bool>{true, false}));
    EXPECT_FALSE(tray.available());
  }
  // A restore overtaken by another loss: its menu is not set and nobody is told it is back.
  {
    // The restore stops at its first call, the tool tip, so the loss arrives before the tray has
    // been announced as back.
    tray_end_.Script("setToolTip", ScriptedAnswer::Late());
    Event("iconAvailable");
    ASSERT_EQ(tray_end_.HeldCount(), 1u);
    Event("iconUnavailable");
    const size_t calls = tray_end_.calls().size();
    tray_end_.TakeHeld("setToolTip")->Success(std::nullopt);
    testing::SettleLoop();
    EXPECT_EQ(tray_end_.calls().size(), calls);
    // The second loss is told although no true came between: the list gains one false and nothing
    // else.
    EXPECT_EQ(Availability(), (std::vector<bool>{true, false, false}));
  }
  // An initialization overtaken by a dispose goes no further.
  {
    tray_end_.Script("setIcon", ScriptedAnswer::Late());
    // Answers at once again, so an initialization that wrongly went on past setIcon would show up
    // as further calls.
    tray_end_.Script("setToolTip", ScriptedAnswer::Value(nullptr));
    // Only started, not run to its end, because it has to stay waiting on setIcon while Dispose is
    // called.
    testing::Started initialize(tray_->Initialize());
    testing::SettleLoop();
    ASSERT_EQ(tray_end_.HeldCount(), 1u);
    tray_->Dispose();
    const size_t calls = tray_end_.calls().size();
    tray_end_.TakeHeld("setIcon")->Success(std::nullopt);
    // The overtaken coroutine still has to finish; it may neither hang nor send another call.
    ASSERT_TRUE(initialize.Finish());
    EXPECT_EQ(tray_end_.calls().size(), calls);
    EXPECT_EQ(Availability(), (std::vector<bool>{true, false, false}));
    EXPECT_FALSE(tray_->attached());
  }
}

TEST_F(TrayControllerTest, MenuUpdatesRunOneAfterTheOther) {
  Initialized();
  tray_end_.Script("setToolTip", ScriptedAnswer::Late());
  Change(VpnStatus::kPreparing);
  Change(VpnStatus::kConnecting);
  testing::SettleLoop();
  // Two changes but one held call: the second update has not started, as it waits for the whole
  // first one.
  EXPECT_EQ(tray_end_.HeldCount(), 1u);
  const size_t calls = tray_end_.calls().size();
  // Scripted before the held answer is released, as the second update sends its tool tip right
  // after and would otherwise be held as well.
  tray_end_.Script("setToolTip", ScriptedAnswer::Value(nullptr));
  tray_end_.TakeHeld("setToolTip")->Success(std::nullopt);
  testing::SettleLoop();
  // The first update's menu, then the second update's tool tip and menu.
  std::vector<std::string> after;
  for (size_t i = calls; i < tray_end_.calls().size(); ++i) {
    after.push_back(tray_end_.calls()[i].method);
  }
  EXPECT_EQ(after, (std::vector<std::string>{"setContextMenu", "setToolTip", "setContextMenu"}));
}

TEST_F(TrayControllerTest, APlatformLanguageChangeRelabelsTheMenuWhenTheLanguageIsSystem) {
  QLocale::setDefault(QLocale(QStringLiteral("fr_FR")));
  // Built without the platform language callback, unlike the fixture's own tray, so the language
  // comes from QLocale's default, which this test changes.
  tray_ = std::make_unique<TrayController>(
      *rig_.controller, rig_.channels, [] {}, nullptr);
  testing::RunTask(tray_->Initialize());
  rig_.peer.SetInitialized(true);
  rig_.peer.Notify();
  testing::SettleLoop();
  EXPECT_EQ(LastToolTip(), "KivoVPN — VPN : non protégé");

  QLocale::setDefault(QLocale(QStringLiteral("en_US")));
  QEvent change(QEvent::LocaleChange);
  // The test sends the event itself, to the application object. sendEvent delivers it before
  // returning; the loop is then settled for the refresh it starts.
  QCoreApplication::sendEvent(QCoreApplication::instance(), &change);
  testing::SettleLoop();
  EXPECT_EQ(LastToolTip(), "KivoVPN — VPN: not protected");
  EXPECT_EQ(MenuLabels(tray_end_.ArgumentsOf("setContextMenu").back()).front(), "Open KivoVPN");

  // A language of the user's own: the desktop's change is not followed.
  rig_.peer.SetLanguage(AppLanguage::kFrench);
  rig_.peer.Notify();
  testing::SettleLoop();
  EXPECT_EQ(LastToolTip(), "KivoVPN — VPN : non protégé");
  // Counts calls rather than comparing texts: a needless refresh would send the same French labels
  // and go unnoticed otherwise.
  const size_t calls = tray_end_.calls().size();
  QLocale::setDefault(QLocale(QStringLiteral("de_DE")));
  QCoreApplication::sendEvent(QCoreApplication::instance(), &change);
  testing::SettleLoop();
  EXPECT_EQ(tray_end_.calls().size(), calls);

  // After a dispose nothing listens.
  tray_->Dispose();
  // Back to the system language, the setting under which a locale change was followed above, so
  // the unchanged count is due to the dispose and not to the user's own language.
  rig_.peer.SetLanguage(AppLanguage::kSystem);
  QLocale::setDefault(QLocale(QStringLiteral("en_GB")));
  QCoreApplication::sendEvent(QCoreApplication::instance(), &change);
  rig_.peer.Notify();
  Event("iconUnavailable");
  EXPECT_EQ(tray_end_.calls().size(), calls);
  // Only the initialization's true: neither the dispose nor the iconUnavailable event after it
  // tells the desktop client anything.
  EXPECT_EQ(Availability(), std::vector<bool>{true});
  // The default locale is shared by the whole process, so en_GB must not stay set for the tests
  // that follow.
  QLocale::setDefault(QLocale::c());
}

}  // namespace
}  // namespace kivovpn::app
