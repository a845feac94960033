// The shell on the real controller in a real window: the sign-in gate asks once however often the
// controller notifies and carries quick connect's resume; the layout switches at its width and
// text-scale limits; the drawer closes after a choice; the window-wide shortcuts; a page left
// before it is made goes unseen and is destroyed; a browser that did not open is reported; the
// sidebar's entries for assistive technology; the shots.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QAccessible>
#include <QGuiApplication>
#include <QMetaObject>
#include <QQuickItem>
#include <QSignalSpy>
#include <QTcpServer>
#include <functional>
#include <span>
#include <string>

#include "app/account/windows_update_controller.h"
#include "app/core/app_controller.h"
#include "app/core/testing/app_controller_peer.h"
#include "app/ui/testing/layout_audit.h"
#include "app/ui/testing/every_look.h"
#include "app/ui/testing/ui_scene.h"

namespace kivovpn::app::testing {
namespace {

using ::testing::IsEmpty;

QUrl Fixture(const char* name) {
  return QUrl::fromLocalFile(QStringLiteral(KIVOVPN_SHELL_FIXTURES "/") +
                             QString::fromLatin1(name));
}

int Int(const UiScene& scene, const char* property) {
  return scene.item()->property(property).toInt();
}

// The title of the page shown: the next page is made, hidden, beside it before it shows.
QString ShownTitle(const UiScene& scene) {
  for (QObject* title : scene.FindAll("pageTitle")) {
    auto* item = qobject_cast<QQuickItem*>(title);
    if (item != nullptr && item->isVisible()) return item->property("text").toString();
  }
  return {};
}

TEST(AppShell, TheGateOpensOneDialogHoweverOftenTheControllerNotifies) {
  UiScene scene({.component = Fixture("ShellWithRequests.qml")});
  ASSERT_TRUE(scene.ready());
  // Signed out at start: one dialog, sign-in required, no resume.
  ASSERT_TRUE(scene.WaitUntil([&] { return Int(scene, "shows") == 1; }));
  EXPECT_TRUE(scene.item()->property("lastRequired").toBool());
  EXPECT_FALSE(scene.item()->property("lastResume").toBool());

  // The run ends without a sign-in: the gate asks again, once, however many notifications come
  // in the same turn.
  QMetaObject::invokeMethod(scene.item(), "endRun");
  for (int i = 0; i < 50; ++i) emit scene.controller().changed();
  ASSERT_TRUE(scene.WaitUntil([&] { return Int(scene, "shows") == 2; }));
  scene.WaitUntil([] { return false; }, std::chrono::milliseconds(200));
  EXPECT_EQ(Int(scene, "shows"), 2);

  // Quick connect while a gate dialog is open merges its resume into it rather than opening one.
  const int merges = Int(scene, "merges");
  RunTask(scene.controller().QuickConnect());
  ASSERT_TRUE(scene.WaitUntil([&] { return Int(scene, "merges") > merges; }));
  EXPECT_TRUE(scene.item()->property("lastResume").toBool());
  EXPECT_EQ(Int(scene, "shows"), 2);
  EXPECT_FALSE(scene.controller().takeSignInPrompt()) << "the shell took the prompt";
}

TEST(AppShell, TheGateStaysClosedOffScreenOrSignedIn) {
  constexpr char kEmail[] = "ada@kivo.test";
  const std::string password = "correct horse";
  UiScene scene({.component = Fixture("ShellWithRequests.qml"),
                 .accounts = [&](account_service::AccountState& state) {
                   state.AddAccount({kEmail, password, "Ada"});
                 }});
  ASSERT_TRUE(scene.ready());
  ASSERT_TRUE(scene.WaitUntil([&] { return Int(scene, "shows") == 1; }));
  const auto settled = [&] {
    scene.WaitUntil([] { return false; }, std::chrono::milliseconds(200));
  };

  // Hidden, the window asks nothing; shown again, it asks.
  scene.window().hide();
  QMetaObject::invokeMethod(scene.item(), "endRun");
  emit scene.controller().changed();
  settled();
  EXPECT_EQ(Int(scene, "shows"), 1);
  scene.window().show();
  EXPECT_TRUE(scene.WaitUntil([&] { return Int(scene, "shows") == 2; }));

  // Signed in, nothing more is asked, and the account block names the user.
  platform::SecretBytes secret(
      std::span(reinterpret_cast<const uint8_t*>(password.data()), password.size()));
  ASSERT_TRUE(RunTask(scene.controller().SignIn(kEmail, std::move(secret))));
  QMetaObject::invokeMethod(scene.item(), "endRun");
  emit scene.controller().changed();
  settled();
  EXPECT_EQ(Int(scene, "shows"), 2);
  QString shown_title;
  for (QObject* title : scene.FindAll("accountTitle")) {
    if (qobject_cast<QQuickItem*>(title)->isVisible())
      shown_title = title->property("text").toString();
  }
  EXPECT_EQ(shown_title, "Ada");
}

// Each condition that keeps the gate closed, held while the dialog's run ends and the controller
// notifies; lifted, the gate asks again at once (off screen and signed in: above).
TEST(AppShell, EachConditionOfTheGateKeepsItClosedUntilLifted) {
  UiScene scene({.component = Fixture("ShellWithRequests.qml")});
  ASSERT_TRUE(scene.ready());
  ASSERT_TRUE(scene.WaitUntil([&] { return Int(scene, "shows") == 1; }));
  AppControllerPeer& peer = scene.rig().peer;
  const auto owned = [&](bool by_another) {
    peer.SetLastProtectionStatus(VpnProtocol::kWireGuard,
                                 {.active = by_another, .owned_by_another_user = by_another});
  };
  struct Case {
    const char* condition;
    std::function<void(bool)> hold;
  };
  const Case cases[] = {
      {"explicit disconnect required",
       [&](bool on) { peer.SetStatus(on ? VpnStatus::kConnected : VpnStatus::kDisconnected); }},
      {"runtime owned by another user", owned},
      {"busy", [&](bool on) { peer.SetCommandRunning(on); }},
      {"runtime verification failed", [&](bool on) { peer.SetVerificationPending(on); }},
      {"saved session pending", [&](bool on) { peer.SetSavedSessionVerificationPending(on); }},
      {"not initialized", [&](bool on) { peer.SetInitialized(!on); }},
  };
  for (const Case& c : cases) {
    const int shows = Int(scene, "shows");
    c.hold(true);
    QMetaObject::invokeMethod(scene.item(), "endRun");
    emit scene.controller().changed();
    scene.WaitUntil([] { return false; }, std::chrono::milliseconds(200));
    EXPECT_EQ(Int(scene, "shows"), shows) << c.condition;
    c.hold(false);
    emit scene.controller().changed();
    EXPECT_TRUE(scene.WaitUntil([&] { return Int(scene, "shows") == shows + 1; })) << c.condition;
  }
  QMetaObject::invokeMethod(scene.item(), "endRun");
}

TEST(AppShell, QuickConnectSignedOutOpensTheDialogWithResume) {
  UiScene scene({.component = Fixture("ShellWithRequests.qml")});
  ASSERT_TRUE(scene.ready());
  ASSERT_TRUE(scene.WaitUntil([&] { return Int(scene, "shows") == 1; }));
  QMetaObject::invokeMethod(scene.item(), "endRun");
  // Quick connect in the same turn as the end of the run: the next dialog resumes.
  RunTask(scene.controller().QuickConnect());
  ASSERT_TRUE(scene.WaitUntil([&] { return Int(scene, "shows") == 2; }));
  EXPECT_TRUE(scene.item()->property("lastResume").toBool());
}

// The text of the one visible item so named (the drawer holds a hidden second sidebar).
QString ShownText(const UiScene& scene, std::string_view name) {
  QString text;
  for (QObject* found : scene.FindAll(name)) {
    auto* item = qobject_cast<QQuickItem*>(found);
    if (item != nullptr && item->isVisible()) text = item->property("text").toString();
  }
  return text;
}

bool Shown(const UiScene& scene, std::string_view name) {
  for (QObject* found : scene.FindAll(name)) {
    auto* item = qobject_cast<QQuickItem*>(found);
    if (item ? item->isVisible() : found->property("visible").toBool()) return true;
  }
  return false;
}

constexpr char kAdaEmail[] = "ada@kivo.test";
constexpr char kAdaPassword[] = "correct horse";

UiSceneOptions SignedOutWithAda() {
  return {.accounts = [](account_service::AccountState& state) {
    state.AddAccount({kAdaEmail, kAdaPassword, "Ada"});
    state.AddLocation({"fr-par", "Paris", "FR", "France - Paris"});
  }};
}

// Types Ada's e-mail and password into the open dialog and signs in.
::testing::AssertionResult SignInAsAda(UiScene& scene) {
  // The dialog's column lays its rows out on the frame after it shows.
  scene.WaitUntil([] { return false; }, std::chrono::milliseconds(100));
  if (auto typed = scene.Type("emailField", QString::fromLatin1(kAdaEmail)); !typed) return typed;
  if (auto typed = scene.Type("passwordField", QString::fromLatin1(kAdaPassword)); !typed)
    return typed;
  return scene.Click("signInButton");
}

TEST(AppShell, SignedOutAtStartTheWindowAsksForTheSignInThenNamesTheUser) {
  UiScene scene(SignedOutWithAda());
  ASSERT_TRUE(scene.ready());
  ASSERT_TRUE(scene.WaitUntil([&] { return Shown(scene, "signInDialog"); }));
  // Nothing else to do signed out: no way to dismiss it.
  EXPECT_FALSE(Shown(scene, "cancelSignInButton"));
  EXPECT_EQ(ShownText(scene, "accountTitle"), "Compte non connecté");
  ASSERT_TRUE(SignInAsAda(scene));
  ASSERT_TRUE(scene.WaitUntil([&] {
    return scene.Read("snackBar", "text").toString() == "Vous êtes connecté à KivoVPN.";
  }));
  EXPECT_TRUE(scene.Read("snackBar", "visible").toBool());
  EXPECT_EQ(ShownText(scene, "accountTitle"), "Ada");
  EXPECT_EQ(ShownText(scene, "accountSecondLine"), "Mon compte");
  EXPECT_TRUE(scene.WaitUntil([&] { return !Shown(scene, "signInDialog"); }));
  // Signed in, the gate asks nothing more.
  scene.WaitUntil([] { return false; }, std::chrono::milliseconds(200));
  EXPECT_FALSE(Shown(scene, "signInDialog"));
}

TEST(AppShell, QuickConnectSignedOutConnectsOnceAfterTheSignIn) {
  UiScene scene(SignedOutWithAda());
  ASSERT_TRUE(scene.ready());
  ASSERT_TRUE(scene.WaitUntil([&] { return Shown(scene, "signInDialog"); }));
  // Quick connect needs an account: it joins the open dialog, which resumes it afterwards.
  RunTask(scene.controller().QuickConnect());
  EXPECT_EQ(scene.FindAll("signInDialog").size(), 1u);
  EXPECT_TRUE(scene.rig().wireguard.ArgumentsOf("connect").empty());
  ASSERT_TRUE(SignInAsAda(scene));
  ASSERT_TRUE(
      scene.WaitUntil([&] { return scene.controller().vpn_status() == VpnStatus::kConnected; }));
  scene.WaitUntil([] { return false; }, std::chrono::milliseconds(200));
  EXPECT_EQ(scene.rig().wireguard.ArgumentsOf("connect").size(), 1u);
  EXPECT_FALSE(Shown(scene, "signInDialog"));
  // Quick connect again takes the tunnel down, so nothing runs on when the scene goes.
  RunTask(scene.controller().QuickConnect());
  EXPECT_EQ(scene.controller().vpn_status(), VpnStatus::kDisconnected);
}

// The saved-session notice's retry (the page under it may show a notice of its own).
bool SavedSessionRetryEnabled(const UiScene& scene) {
  QObject* notice = scene.Find("savedSessionNotice");
  QObject* action = notice ? notice->findChild<QObject*>(QStringLiteral("noticeAction")) : nullptr;
  return action && action->property("enabled").toBool();
}

TEST(AppShell, ASavedSessionPendingItsCheckOffersARetryAndNoDialog) {
  struct Case {
    const char* why;
    UiSceneOptions options;
  };
  const Case cases[] = {
      {"503 at start",
       {.signed_in = true,
        .faults =
            [](account_service::RouteFaults& faults) {
              faults.Add("GET", "/v1/me",
                         {.status = 503,
                          .body = R"({"error":"service_unavailable"})",
                          .instead_of_operation = true});
            }}},
      {"a store that cannot be read",
       {.signed_in = true,
        .desktop =
            [](HealthyDesktop& desktop, ControllerTestRig& rig) {
              desktop.FailFrom(rig.store, ScriptedAnswer::Error("store_failed", "unreadable"), 0);
            }}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    UiSceneOptions options = c.options;
    // Start-up begins from the saved session alone, as a new run of the program does: the
    // scene's own sign-in left its profile in the controller.
    const auto desktop = options.desktop;
    options.desktop = [desktop](HealthyDesktop& healthy, ControllerTestRig& rig) {
      rig.peer.SetProfile(std::nullopt);
      if (desktop) desktop(healthy, rig);
    };
    UiScene scene(options);
    ASSERT_TRUE(scene.ready());
    ASSERT_TRUE(scene.controller().saved_session_verification_pending());
    ASSERT_TRUE(scene.WaitUntil([&] { return Shown(scene, "savedSessionNotice"); }));
    scene.WaitUntil([] { return false; }, std::chrono::milliseconds(200));
    EXPECT_FALSE(Shown(scene, "signInDialog"));
    EXPECT_EQ(ShownText(scene, "accountTitle"), "Vérification du compte");
    EXPECT_EQ(ShownText(scene, "accountSecondLine"), "Réessayer");
    EXPECT_EQ(ShownText(scene, "noticeTitle"), "Vérification du compte");
    const QString message = ShownText(scene, "noticeMessage");
    EXPECT_TRUE(message.startsWith("Votre session est conservée. Réessayez sa vérification."))
        << message.toStdString();
    EXPECT_EQ(message.contains('\n'), !scene.controller().savedSessionMessageText().isEmpty())
        << message.toStdString();
    EXPECT_TRUE(SavedSessionRetryEnabled(scene));
    // Busy, the retry waits.
    scene.rig().peer.SetCommandRunning(true);
    emit scene.controller().changed();
    EXPECT_TRUE(scene.WaitUntil([&] { return !SavedSessionRetryEnabled(scene); }));
    scene.rig().peer.SetCommandRunning(false);
    emit scene.controller().changed();
    EXPECT_TRUE(scene.WaitUntil([&] { return SavedSessionRetryEnabled(scene); }));
  }
}

TEST(AppShell, AFirstNameMadeOfMarkupShowsLiterally) {
  QTcpServer server;
  ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
  int requests = 0;
  QObject::connect(&server, &QTcpServer::newConnection, [&] { ++requests; });
  const std::string markup =
      "<img src=\"http://127.0.0.1:" + std::to_string(server.serverPort()) + "/x\">";
  const std::string email = "markup@kivo.test";
  UiScene scene({.accounts = [&](account_service::AccountState& state) {
    state.AddAccount({email, kAdaPassword, markup});
  }});
  ASSERT_TRUE(scene.ready());
  const std::string_view password = kAdaPassword;
  ASSERT_TRUE(RunTask(scene.controller().SignIn(email, {password.begin(), password.end()})));
  ASSERT_TRUE(
      scene.WaitUntil([&] { return ShownText(scene, "accountTitle").toStdString() == markup; }));
  EXPECT_THAT(scene.SettledLayoutFaults(), IsEmpty());
  scene.Grab();
  EXPECT_FALSE(scene.WaitUntil([&] { return requests > 0; }, std::chrono::milliseconds(300)));
}

// The service offers `version` of both packages for x64.
void Offer(account_service::AccountState& state, const std::string& version) {
  for (const char* package : {"installer", "portable"}) {
    state.Updates().Set(
        {.arch = "x64",
         .package = package,
         .manifest = account_service::Json{{"version", version},
                                           {"download_url",
                                            "https://127.0.0.1:1/updates/packages/kivovpn.exe"},
                                           {"sha256", std::string(64, 'a')},
                                           {"release_notes", "Corrections."}},
         .cache_control = "no-cache"});
  }
}

TEST(AppShell, LaterHidesTheUpdateNoticeUntilAnotherVersion) {
  UiScene scene({.accounts = [](account_service::AccountState& state) { Offer(state, "99.0.0"); },
                 .signed_in = true});
  ASSERT_TRUE(scene.ready());
  ASSERT_TRUE(scene.WaitUntil([&] { return scene.Read("updateNotice", "visible").toBool(); }));
  EXPECT_EQ(scene.Read("updateNoticeText", "text").toString(),
            "Une nouvelle version est disponible.");
  // The page moves down under the notice once the body is laid out again.
  ASSERT_TRUE(scene.WaitUntil([&] { return scene.Read("pages", "y").toDouble() > 0; }));
  ASSERT_TRUE(scene.Click("updateNoticeLater"));
  EXPECT_TRUE(scene.WaitUntil([&] { return !scene.Read("updateNotice", "visible").toBool(); }));

  // The same version again stays hidden; another shows the notice.
  RunTask(scene.controller().updates().CheckForUpdates());
  scene.WaitUntil([] { return false; }, std::chrono::milliseconds(100));
  EXPECT_FALSE(scene.Read("updateNotice", "visible").toBool());
  Offer(scene.service().service().State(), "99.0.1");
  RunTask(scene.controller().updates().CheckForUpdates());
  EXPECT_TRUE(scene.WaitUntil([&] { return scene.Read("updateNotice", "visible").toBool(); }));
}

TEST(AppShell, WideOrNarrowByWidthAndTextScale) {
  struct Case {
    int width;
    double text_scale;
    bool wide;
  };
  const Case cases[] = {{1040, 1, true}, {1039, 1, false}, {1200, 1.35, true}, {1200, 1.36, false}};
  for (const Case& c : cases) {
    UiScene scene({.width = c.width, .text_scale = c.text_scale, .signed_in = true});
    ASSERT_TRUE(scene.ready());
    const std::string label = std::to_string(c.width) + " at " + std::to_string(c.text_scale);
    EXPECT_EQ(scene.Read("sidebar", "visible").toBool(), c.wide) << label;
    EXPECT_EQ(scene.Read("titleBar", "visible").toBool(), !c.wide) << label;
  }
}

TEST(AppShell, TheDrawerClosesAfterASectionIsChosen) {
  UiScene scene({.width = 800, .height = 600, .reduced_motion = true, .signed_in = true});
  ASSERT_TRUE(scene.ready());
  ASSERT_TRUE(scene.Click("drawerButton"));
  ASSERT_TRUE(scene.WaitUntil([&] { return scene.Read("drawer", "position").toDouble() == 1; }));
  ASSERT_TRUE(scene.Click("navLocationsDrawer"));
  EXPECT_EQ(scene.controller().selected_section(), AppSection::kLocations);
  EXPECT_TRUE(scene.WaitUntil([&] { return !scene.Read("drawer", "visible").toBool(); }));
  EXPECT_TRUE(scene.WaitUntil([&] { return ShownTitle(scene) == "Emplacements"; }));
}

TEST(AppShell, ShortcutsSelectTheirSections) {
  UiScene scene({.reduced_motion = true, .signed_in = true});
  ASSERT_TRUE(scene.ready());
  // Window-wide shortcuts answer in the window that has the keyboard.
  scene.window().requestActivate();
  ASSERT_TRUE(scene.WaitUntil([&] { return QGuiApplication::focusWindow() == &scene.window(); }));
  struct Case {
    Qt::Key key;
    AppSection section;
    const char* title;
  };
  const Case cases[] = {{Qt::Key_F, AppSection::kLocations, "Emplacements"},
                        {Qt::Key_Comma, AppSection::kSettings, "Réglages"},
                        {Qt::Key_1, AppSection::kConnection, "Connexion VPN"},
                        {Qt::Key_2, AppSection::kLocations, "Emplacements"}};
  for (const Case& c : cases) {
    scene.Key(c.key, Qt::ControlModifier);
    EXPECT_TRUE(scene.WaitUntil([&] { return scene.controller().selected_section() == c.section; }))
        << c.title;
    EXPECT_TRUE(scene.WaitUntil([&] { return ShownTitle(scene) == c.title; }))
        << c.title;
  }
}

// The section of the page being made, null while none is; and the dropped pages still being made.
QVariant MakingSection(const UiScene& scene) {
  return scene.Find("pages")->property("making").value<QObject*>()->property("key");
}
int DroppedStillMade(const UiScene& scene) {
  const QVariant dropped =
      scene.Find("pages")->property("making").value<QObject*>()->property("dropped");
  return static_cast<int>(dropped.toList().size());
}

TEST(AppShell, APageLeftBeforeItIsReadyGoesUnseenAndIsDestroyed) {
  UiScene scene({.reduced_motion = true, .signed_in = true});
  ASSERT_TRUE(scene.ready());
  struct Case {
    AppSection from;
    const char* from_title;
    // Chosen, then left for `to` before its page is made.
    AppSection left;
    AppSection to;
    const char* shown_title;
  };
  const Case cases[] = {
      {AppSection::kConnection, "Connexion VPN", AppSection::kLocations, AppSection::kSettings,
       "Réglages"},
      // The settings page makes its first content within its own making: both go.
      {AppSection::kConnection, "Connexion VPN", AppSection::kSettings, AppSection::kLocations,
       "Emplacements"},
      // Back to the section shown: the page stays and nothing is replaced.
      {AppSection::kLocations, "Emplacements", AppSection::kDevices, AppSection::kLocations,
       "Emplacements"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "case " << &c - cases);
    scene.controller().SelectSection(c.from);
    ASSERT_TRUE(scene.WaitUntil([&] {
      return ShownTitle(scene) == c.from_title && MakingSection(scene).isNull() &&
             scene.FindAll("pageTitle").size() == 1;
    }));
    QSignalSpy replaced(scene.Find("pages"), SIGNAL(currentItemChanged()));
    scene.controller().SelectSection(c.left);
    ASSERT_EQ(MakingSection(scene).toInt(), static_cast<int>(c.left));
    scene.controller().SelectSection(c.to);
    EXPECT_EQ(DroppedStillMade(scene), 1);
    const bool back = c.to == c.from;
    EXPECT_TRUE(scene.WaitUntil([&] {
      return ShownTitle(scene) == c.shown_title && MakingSection(scene).isNull() &&
             DroppedStillMade(scene) == 0 && scene.FindAll("pageTitle").size() == 1;
    }));
    EXPECT_EQ(replaced.count(), back ? 0 : 1);
    EXPECT_THAT(scene.FindAll("settings-content-general"),
                ::testing::SizeIs(c.to == AppSection::kSettings ? 1 : 0));
  }
  // The window goes while one page is being made and another dropped: both are finished and
  // destroyed with it, with no warning.
  scene.controller().SelectSection(AppSection::kSettings);
  scene.controller().SelectSection(AppSection::kDevices);
  EXPECT_EQ(DroppedStillMade(scene), 1);
}

TEST(AppShell, ABrowserThatDidNotOpenShowsTheSnackBar) {
  struct Case {
    ScriptedUrlLauncher::Answer answer;
    bool reported;
  };
  const Case cases[] = {{ScriptedUrlLauncher::Answer::kOpened, false},
                        {ScriptedUrlLauncher::Answer::kDeclined, true},
                        {ScriptedUrlLauncher::Answer::kFailed, true}};
  for (const Case& c : cases) {
    UiScene scene({.component = Fixture("ShellWithRequests.qml")});
    ASSERT_TRUE(scene.ready());
    scene.url_launcher().AnswerWith(c.answer);
    QMetaObject::invokeMethod(scene.item(), "openSite",
                              Q_ARG(QString, QStringLiteral("https://www.kivo.test/aide")));
    ASSERT_TRUE(scene.WaitUntil([&] { return scene.url_launcher().addresses().size() == 1; }));
    EXPECT_EQ(scene.url_launcher().addresses().front(), "https://www.kivo.test/aide");
    const bool shown = scene.WaitUntil([&] { return scene.Read("snackBar", "visible").toBool(); },
                                       std::chrono::milliseconds(500));
    EXPECT_EQ(shown, c.reported) << static_cast<int>(c.answer);
    if (c.reported) {
      EXPECT_EQ(scene.Read("snackBar", "text").toString(), "Le navigateur n’a pas pu être ouvert.");
    }
  }
}

TEST(AppShell, TheSelectedEntryAndTheBrandForAssistiveTechnology) {
  UiScene scene({.signed_in = true});
  ASSERT_TRUE(scene.ready());
  const auto selected = [&](const char* name) {
    QAccessibleInterface* entry = QAccessible::queryAccessibleInterface(scene.Find(name));
    return entry != nullptr && entry->state().selected;
  };
  EXPECT_TRUE(selected("navConnection"));
  EXPECT_FALSE(selected("navLocations"));
  ASSERT_TRUE(scene.Click("navLocations"));
  EXPECT_TRUE(scene.WaitUntil([&] { return selected("navLocations"); }));
  EXPECT_FALSE(selected("navConnection"));

  // The drawer holds a second sidebar, hidden in the wide layout.
  QObject* shown_brand = nullptr;
  for (QObject* found : scene.FindAll("sidebarBrand")) {
    if (found->property("visible").toBool()) shown_brand = found;
  }
  QAccessibleInterface* brand = QAccessible::queryAccessibleInterface(shown_brand);
  ASSERT_NE(brand, nullptr);
  EXPECT_EQ(brand->role(), QAccessible::Graphic);
  EXPECT_EQ(brand->text(QAccessible::Name), "KivoVPN");
}

TEST(AppShell, HighContrastDrawsOutlinesInTheTextColour) {
  for (const bool high_contrast : {false, true}) {
    UiScene scene({.high_contrast = high_contrast, .signed_in = true});
    ASSERT_TRUE(scene.ready());
    ui::Theme& theme = scene.look().theme();
    EXPECT_EQ(theme.outline() == theme.text(), high_contrast);
    EXPECT_EQ(theme.outlineVariant() == theme.text(), high_contrast);
    if (high_contrast) {
      EXPECT_EQ(theme.focus().rgb(), theme.primary().rgb());
      EXPECT_NEAR(theme.focus().alphaF(), 0.24, 0.01);
    }
    // The colours follow a later change of the desktop setting.
    scene.look().environment().setHighContrast(!high_contrast);
    EXPECT_EQ(theme.outlineVariant() == theme.text(), !high_contrast);
  }
}

TEST(AppShell, TabWalksTheSections) {
  UiScene scene({.signed_in = true});
  ASSERT_TRUE(scene.ready());
  scene.window().requestActivate();
  ASSERT_TRUE(scene.WaitUntil([&] { return QGuiApplication::focusWindow() == &scene.window(); }));
  scene.FindItem("navConnection")->forceActiveFocus(Qt::TabFocusReason);
  for (const char* next : {"navLocations", "navDevices", "navSettings", "navHelp"}) {
    scene.Key(Qt::Key_Tab);
    EXPECT_TRUE(scene.WaitUntil([&] { return scene.Read(next, "activeFocus").toBool(); })) << next;
  }
}

TEST(AppShell, ShotsAreCleanInEveryLookAndLanguage) {
  for (const UiLook& c : kEveryLook) {
    {
      UiScene scene(
          {.language = c.language, .theme = c.theme, .reduced_motion = true, .signed_in = true});
      ASSERT_TRUE(scene.ready()) << c.name;
      EXPECT_THAT(scene.SettledLayoutFaults(), IsEmpty()) << c.name;
      const QQuickItem* sidebar = scene.FindItem("sidebar");
      ASSERT_NE(sidebar, nullptr);
      const QPointF probe =
          sidebar->mapToScene(QPointF(sidebar->width() / 2, sidebar->height() - 140));
      EXPECT_EQ(scene.Grab().pixelColor(probe.toPoint()), QColor("#101820")) << c.name;
      scene.Shoot(QStringLiteral("kivovpn_shell_wide_%1.png").arg(QString::fromLatin1(c.name)));
    }
    UiScene narrow({.width = 760,
                    .height = 600,
                    .language = c.language,
                    .theme = c.theme,
                    .reduced_motion = true,
                    .signed_in = true});
    ASSERT_TRUE(narrow.ready()) << c.name;
    EXPECT_THAT(narrow.SettledLayoutFaults(), IsEmpty()) << c.name;
    ASSERT_TRUE(narrow.Click("drawerButton"));
    ASSERT_TRUE(
        narrow.WaitUntil([&] { return narrow.Read("drawer", "position").toDouble() == 1; }));
    narrow.Shoot(QStringLiteral("kivovpn_shell_narrow_%1.png").arg(QString::fromLatin1(c.name)));
  }
}

}  // namespace
}  // namespace kivovpn::app::testing
