// The settings page on the real controller, a healthy desktop and the local account service: the
// navigation's three forms, "general" on every visit, switches and selectors that show only what
// the controller holds, the protections locked while a tunnel is up, save failures under their
// panels, the language field's snap-back and live relabelling, the consent switch against a report
// store that holds each change, and the shots of the four categories through the layout audit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QMetaObject>
#include <QQuickItem>
#include <QString>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/diagnostics/queue/diagnostics_store.h"
#include "app/runtime/testing/loop_turns.h"
#include "app/ui/testing/accessibility_recorder.h"
#include "app/ui/testing/every_look.h"
#include "app/ui/testing/layout_audit.h"
#include "app/ui/testing/ui_scene.h"
#include "tools/account-service/account_state.h"

namespace kivovpn::app::testing {
namespace {

using codec::TypedValue;
using codec::TypedValueList;
using codec::TypedValueMap;
using ::testing::IsEmpty;

constexpr char kParis[] = "fr-par-1";
// In the order of the drop-down's entries: Choose() uses one index for both the chip's key and the
// drop-down, so 2 has to mean privacy in both.
constexpr const char* kCategories[] = {"general", "connection", "privacy", "updates"};

// The page without the app's sections around it. A test that leaves the page and comes back uses
// the scene's default component instead.
QUrl PageAlone() {
  return QUrl::fromLocalFile(QStringLiteral(KIVOVPN_SETTINGS_FIXTURES "/Page.qml"));
}

// Signed in with a location to connect to.
UiSceneOptions Options(UiSceneOptions options = {}) {
  options.signed_in = true;
  options.reduced_motion = true;
  // Replaces any `accounts` the caller passed in. A test that needs other accounts sets them on
  // the returned options, and then loses this location.
  options.accounts = [](account_service::AccountState& state) {
    state.AddLocation({kParis, "Paris", "FR", "Paris"});
  };
  return options;
}

// One reading at the moment of the call, as in the two helpers below. A value that changes through
// the event loop needs WaitUntil around it.
bool Enabled(UiScene& scene, std::string_view name) { return scene.Read(name, "enabled").toBool(); }

bool Checked(UiScene& scene, std::string_view name) { return scene.Read(name, "checked").toBool(); }

QString Text(UiScene& scene, std::string_view name) { return scene.Read(name, "text").toString(); }

::testing::AssertionResult ShowsCategory(UiScene& scene, const char* category) {
  const std::string key = std::string("settings-content-") + category;
  // Polls rather than reading once, so it serves both after the page loads and after a choice.
  if (scene.WaitUntil([&] { return scene.Shows(key); })) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "no " << key;
}

// A category chosen as the user does: its chip, or the drop-down's entry.
::testing::AssertionResult Choose(UiScene& scene, int index) {
  const std::string chip = std::string("settings-category-") + kCategories[index];
  // A visible chip means the column or the row is in use; without one the page must be showing its
  // drop-down.
  if (scene.Shows(chip)) {
    if (auto clicked = scene.Click(chip); !clicked) return clicked;
  } else {
    QObject* selector = scene.Find("settings-category-selector");
    if (selector == nullptr) return ::testing::AssertionFailure() << "no navigation";
    // Setting currentIndex from code moves the field but does not emit `activated`, which Qt's
    // ComboBox keeps for the user's own choice. The signal is raised by hand so that the page acts
    // on the new index.
    selector->setProperty("currentIndex", index);
    QMetaObject::invokeMethod(selector, "activated", Q_ARG(int, index));
  }
  return ShowsCategory(scene, kCategories[index]);
}

// The language field set as the user sets it: its entry, then the field's choice.
void ChooseLanguage(UiScene& scene, const char* storage_value) {
  QObject* field = scene.Find("settings-language");
  // A failed assertion leaves this helper, not the test that called it; that test goes on to its
  // own checks.
  ASSERT_NE(field, nullptr);
  const QStringList languages = field->property("model").toStringList();
  // The model lists storage values such as "fr" and "en", so the position is looked up rather than
  // assumed. indexOf() gives -1 for a value that is not listed.
  const int index = static_cast<int>(languages.indexOf(QString::fromLatin1(storage_value)));
  ASSERT_GE(index, 0) << storage_value;
  field->setProperty("currentIndex", index);
  QMetaObject::invokeMethod(field, "activated", Q_ARG(int, index));
}

// Turns the field's index back into a storage value. An index outside the model, such as -1 with
// nothing chosen, gives an empty string. The field must exist when this is called.
QString ShownLanguage(UiScene& scene) {
  QObject* field = scene.Find("settings-language");
  const QStringList languages = field->property("model").toStringList();
  return languages.value(field->property("currentIndex").toInt());
}

// The limits of the layout rules, seen on the page itself: 960 still gets the column and 620 still
// the chips, and a text scale of 1.29 (14 × 1.29 = 18.06, over 18) brings the drop-down even at
// 1000.
TEST(SettingsPage, NavigationFormByWidthAndTextSize) {
  struct Case {
    int width;
    double text_scale;
    const char* shown;
  };
  constexpr Case kCases[] = {
      {1000, 1, "settings-category-column"},      {960, 1, "settings-category-column"},
      {959, 1, "settings-category-chips"},        {620, 1, "settings-category-chips"},
      {619, 1, "settings-category-selector"},     {1000, 1.2857, "settings-category-column"},
      {1000, 1.29, "settings-category-selector"},
  };
  for (const Case& c : kCases) {
    // Width and text scale are given when a scene is built, so each case has its own.
    UiScene scene(
        Options({.width = c.width, .text_scale = c.text_scale, .component = PageAlone()}));
    ASSERT_TRUE(scene.ready());
    ASSERT_TRUE(ShowsCategory(scene, "general")) << c.width;
    // All three forms are looked at, so a second one left showing beside the right one fails too.
    for (const char* form :
         {"settings-category-column", "settings-category-chips", "settings-category-selector"}) {
      EXPECT_EQ(scene.Shows(form), std::string_view(form) == c.shown)
          << form << " at " << c.width << " × " << c.text_scale;
    }
  }
}

TEST(SettingsPage, TheDropDownIsNamedAndChoosesCategories) {
  UiScene scene(Options({.width = 600, .component = PageAlone()}));
  ASSERT_TRUE(scene.ready());
  QObject* selector = scene.Find("settings-category-selector");
  ASSERT_NE(selector, nullptr);
  QObject* attached = nullptr;
  // QML's Accessible properties live on an attached object that is a child of the item. Its class
  // is private to Qt, so it is recognised by its class name.
  for (QObject* child : selector->children()) {
    if (QString::fromLatin1(child->metaObject()->className())
            .startsWith("QQuickAccessibleAttached")) {
      attached = child;
    }
  }
  ASSERT_NE(attached, nullptr);
  EXPECT_EQ(attached->property("name").toString(), "Réglages");
  // The page opens on 0, so this order makes each step a real change and still ends with a return
  // to the first entry.
  for (int index : {2, 3, 1, 0}) ASSERT_TRUE(Choose(scene, index)) << index;
}

TEST(SettingsPage, EveryVisitStartsOnGeneral) {
  UiScene scene(Options());
  ASSERT_TRUE(scene.ready());
  scene.controller().SelectSection(AppSection::kSettings);
  ASSERT_TRUE(ShowsCategory(scene, "general"));
  ASSERT_TRUE(Choose(scene, 2));
  EXPECT_FALSE(scene.Shows("settings-content-general"));
  scene.controller().SelectSection(AppSection::kConnection);
  // Waits until the page is gone, so the last check meets a newly built page and not the one left
  // on privacy.
  ASSERT_TRUE(scene.WaitUntil([&] { return scene.FindAll("settingsPage").empty(); }));
  scene.controller().SelectSection(AppSection::kSettings);
  EXPECT_TRUE(ShowsCategory(scene, "general"));
}

TEST(SettingsPage, ATunnelUpLocksTheProtectionsAndTheProtocol) {
  UiScene scene(Options({.component = PageAlone()}));
  ASSERT_TRUE(scene.ready());
  ASSERT_TRUE(Choose(scene, 2));
  // Read before connecting, so the locks found further down can be put down to the tunnel.
  EXPECT_TRUE(Enabled(scene, "settings-kill-switch"));
  EXPECT_FALSE(scene.Shows("settings-protections-locked"));

  // The same call connects and, made again with the tunnel up, disconnects.
  RunTask(scene.controller().QuickConnect());
  ASSERT_EQ(scene.controller().vpnStatusValue(), qml::VpnStatus::Connected);
  // The status is already Connected here, but the page may need further turns of the event loop to
  // show it.
  ASSERT_TRUE(scene.WaitUntil([&] { return scene.Shows("settings-protections-locked"); }));
  EXPECT_EQ(Text(scene, "settings-protections-locked"),
            "Déconnectez le VPN pour modifier ces protections.");
  EXPECT_EQ(AccessibilityRecorder::Role(scene.Find("settings-protections-locked")),
            QAccessible::AlertMessage);
  for (const char* name :
       {"settings-kill-switch", "settings-dns-protection", "settings-webrtc-protection"}) {
    EXPECT_FALSE(Enabled(scene, name)) << name;
  }
  // The lock also covers the protocol, which sits in another category, so the test moves there
  // with the tunnel still up.
  ASSERT_TRUE(Choose(scene, 1));
  for (const char* name : {"settings-protocol-0", "settings-protocol-1", "settings-protocol-2"}) {
    EXPECT_FALSE(Enabled(scene, name)) << name;
  }
  // Takes the tunnel down before the scene is destroyed.
  RunTask(scene.controller().QuickConnect());  // and down again
}

// The segments are keyed by value: 0 is automatic, 1 WireGuard and 2 OpenVPN.
TEST(SettingsPage, TheAutomaticProtocolNoteOnlyUnderAutomatic) {
  UiScene scene(Options({.component = PageAlone()}));
  ASSERT_TRUE(scene.ready());
  ASSERT_TRUE(Choose(scene, 1));
  EXPECT_TRUE(Checked(scene, "settings-protocol-1"));  // WireGuard with nothing stored
  EXPECT_FALSE(scene.Shows("settings-protocol-note"));
  ASSERT_TRUE(scene.Click("settings-protocol-0"));
  ASSERT_TRUE(scene.WaitUntil([&] { return scene.Shows("settings-protocol-note"); }));
  EXPECT_TRUE(Checked(scene, "settings-protocol-0"));
  EXPECT_FALSE(Checked(scene, "settings-protocol-1"));
  // Leaves automatic for a third value, so the note is seen to go away and not just to be missing
  // at the start.
  ASSERT_TRUE(scene.Click("settings-protocol-2"));
  ASSERT_TRUE(scene.WaitUntil([&] { return !scene.Shows("settings-protocol-note"); }));
}

// Without OpenVPN on this computer its segment stays in view, cannot be chosen, and the panel
// says why; once it is available again, both go.
TEST(SettingsPage, OpenVpnUnavailableIsShownAndCannotBeChosen) {
  UiScene scene(Options({.component = PageAlone()}));
  ASSERT_TRUE(scene.ready());
  ASSERT_TRUE(Choose(scene, 1));
  EXPECT_TRUE(Enabled(scene, "settings-protocol-2"));
  EXPECT_FALSE(scene.Shows("settings-protocol-unavailable"));

  // The new availability is set before Notify(), so that what the app learns from the notice is
  // already the new answer.
  scene.rig().peer.SetOpenVpnAvailable(false);
  scene.rig().peer.Notify();
  ASSERT_TRUE(scene.WaitUntil([&] { return scene.Shows("settings-protocol-unavailable"); }));
  EXPECT_EQ(Text(scene, "settings-protocol-unavailable"), "OpenVPN indisponible");
  EXPECT_FALSE(Enabled(scene, "settings-protocol-2"));
  // Just one segment is locked here, whereas a tunnel locks all three.
  EXPECT_TRUE(Enabled(scene, "settings-protocol-0"));
  EXPECT_TRUE(Enabled(scene, "settings-protocol-1"));

  scene.rig().peer.SetOpenVpnAvailable(true);
  scene.rig().peer.Notify();
  ASSERT_TRUE(scene.WaitUntil([&] { return !scene.Shows("settings-protocol-unavailable"); }));
  EXPECT_TRUE(Enabled(scene, "settings-protocol-2"));
}

TEST(SettingsPage, AStoreRefusingWritesLeavesTheValuesAndSaysSoUnderTheirPanels) {
  UiScene scene(Options({.component = PageAlone()}));
  ASSERT_TRUE(scene.ready());
  // Scripted once the scene is ready, so the refusal meets the clicks below and not the start-up.
  scene.rig().store.Script("write", ScriptedAnswer::Error("store_write_failed", "refused"));

  ASSERT_TRUE(Choose(scene, 2));
  ASSERT_TRUE(Checked(scene, "settings-kill-switch"));
  ASSERT_TRUE(scene.Click("settings-kill-switch"));
  // The message marks the refused save as finished. Reading the switch sooner could pass simply
  // because nothing had happened yet.
  ASSERT_TRUE(scene.WaitUntil([&] { return scene.Shows("settings-security-message"); }));
  EXPECT_TRUE(Checked(scene, "settings-kill-switch"));
  // The controller is asked as well, since a switch could show the old value while the controller
  // held the new one.
  EXPECT_TRUE(scene.controller().killSwitch());
  const QString security = Text(scene, "settings-security-message");
  EXPECT_FALSE(security.isEmpty());
  // The same message ends the "Connexion" panel.
  ASSERT_TRUE(Choose(scene, 1));
  EXPECT_EQ(Text(scene, "settings-connection-security-message"), security);

  ASSERT_TRUE(Choose(scene, 0));
  ASSERT_TRUE(Checked(scene, "settings-windows-notifications"));
  ASSERT_TRUE(scene.Click("settings-windows-notifications"));
  ASSERT_TRUE(scene.WaitUntil([&] { return scene.Shows("settings-windows-message"); }));
  // Waited for, as this switch may still be on its way back when the message appears.
  EXPECT_TRUE(scene.WaitUntil([&] { return Checked(scene, "settings-windows-notifications"); }));
  EXPECT_FALSE(Text(scene, "settings-windows-message").isEmpty());
}

TEST(SettingsPage, LaunchWithWindowsFlipsAndComesBackWhenTheWindowRefuses) {
  UiScene scene(Options({.component = PageAlone()}));
  ASSERT_TRUE(scene.ready());
  ASSERT_TRUE(ShowsCategory(scene, "general"));
  // Starts off, so the first click turns it on and the refused one tries to turn it off.
  ASSERT_FALSE(Checked(scene, "settings-launch-with-windows"));
  ASSERT_TRUE(scene.Click("settings-launch-with-windows"));
  ASSERT_TRUE(scene.WaitUntil([&] { return Checked(scene, "settings-launch-with-windows"); }));

  // Scripted after the first flip has gone through. The refusal therefore meets a switch that is
  // on, and coming back means being on again.
  scene.rig().window.Script("setLaunchAtStartup",
                            ScriptedAnswer::Error("window_unavailable", "refused"));
  ASSERT_TRUE(scene.Click("settings-launch-with-windows"));
  ASSERT_TRUE(scene.WaitUntil([&] { return scene.Shows("settings-windows-message"); }));
  EXPECT_TRUE(Checked(scene, "settings-launch-with-windows"));
  EXPECT_TRUE(scene.controller().launchWithWindows());
  // One call for the flip that worked and one for the refused flip. This proves the second click
  // reached the window and was not dropped on the way.
  EXPECT_EQ(scene.rig().window.ArgumentsOf("setLaunchAtStartup").size(), 2u);
}

TEST(SettingsPage, AFailedLanguageSaveSnapsTheFieldBack) {
  UiScene scene(Options({.component = PageAlone()}));
  ASSERT_TRUE(scene.ready());
  ASSERT_TRUE(ShowsCategory(scene, "general"));
  ASSERT_EQ(ShownLanguage(scene), "fr");
  scene.rig().store.Script("write", ScriptedAnswer::Error("store_write_failed", "refused"));
  ChooseLanguage(scene, "en");
  ASSERT_TRUE(scene.WaitUntil([&] { return scene.Shows("settings-windows-message"); }));
  // ChooseLanguage() has already moved the field to "en", so seeing "fr" again means the page put
  // it back. The index is waited for apart from the message, as the two may change on different
  // turns.
  EXPECT_TRUE(scene.WaitUntil([&] { return ShownLanguage(scene) == "fr"; }))
      << ShownLanguage(scene).toStdString();
  // The labels must not run ahead of the save: a refused language leaves the title in French.
  EXPECT_EQ(Text(scene, "pageTitle"), "Réglages");
}

TEST(SettingsPage, ChoosingEnglishRelabelsThePageAtOnce) {
  UiScene scene(Options({.component = PageAlone()}));
  ASSERT_TRUE(scene.ready());
  ASSERT_TRUE(ShowsCategory(scene, "general"));
  EXPECT_EQ(Text(scene, "pageTitle"), "Réglages");
  ChooseLanguage(scene, "en");
  // The scene built in French is the one that changes its title, so the labels have to follow the
  // language without a restart.
  EXPECT_TRUE(scene.WaitUntil([&] { return Text(scene, "pageTitle") == "Settings"; }))
      << Text(scene, "pageTitle").toStdString();
  EXPECT_EQ(ShownLanguage(scene), "en");
  // The field shows what was just set on it, so the controller's own value is what proves the
  // choice was taken.
  EXPECT_EQ(scene.controller().languageStorageValue(), "en");
}

// The focused item's key.
QString Focused(UiScene& scene) {
  QQuickItem* item = scene.window().activeFocusItem();
  // Empty when nothing has the focus and also when the focused item has no objectName.
  return item ? item->objectName() : QString();
}

TEST(SettingsPage, TabReachesTheSwitchesInOrderAndSpaceAsksForTheChange) {
  UiScene scene(Options({.component = PageAlone()}));
  ASSERT_TRUE(scene.ready());
  // An item gets active focus only in an active window, and activation is up to the platform and
  // comes later, hence the wait before any key is sent.
  scene.window().requestActivate();
  ASSERT_TRUE(scene.WaitUntil([&] { return QGuiApplication::focusWindow() == &scene.window(); }));
  ASSERT_TRUE(Choose(scene, 2));
  QQuickItem* first = scene.FindItem("settings-kill-switch");
  ASSERT_NE(first, nullptr);
  // Given with the reason Tab itself would give, so the item sees keyboard focus and the walk
  // starts from a known place.
  first->forceActiveFocus(Qt::TabFocusReason);
  ASSERT_EQ(Focused(scene), "settings-kill-switch");
  scene.Key(Qt::Key_Tab);
  EXPECT_TRUE(scene.WaitUntil([&] { return Focused(scene) == "settings-dns-protection"; }))
      << Focused(scene).toStdString();
  scene.Key(Qt::Key_Tab);
  EXPECT_TRUE(scene.WaitUntil([&] { return Focused(scene) == "settings-webrtc-protection"; }))
      << Focused(scene).toStdString();

  // Space asks the controller; the switch shows what it saved.
  ASSERT_TRUE(scene.controller().webRtcProtection());
  // Goes to whatever has the focus, so it relies on the two Tabs above having ended on the WebRTC
  // switch. That protection starts on, and so Space turns it off.
  scene.Key(Qt::Key_Space);
  EXPECT_TRUE(scene.WaitUntil([&] { return !scene.controller().webRtcProtection(); }));
  EXPECT_TRUE(scene.WaitUntil([&] { return !Checked(scene, "settings-webrtc-protection"); }));
}

// The desktop client's report store as the consent switch meets it: sessions bind, the state
// holds the consent last saved, and each consent change is held until the test answers it.
class ConsentStore {
 public:
  explicit ConsentStore(ControllerTestRig& rig) : end_(rig.pair, kDiagnosticsStoreChannel) {
    for (const char* method : {"bindSession", "clear"}) {
      end_.Script(method, ScriptedAnswer::Value(TypedValue()));
    }
    // Worked out at each read, so a read after a saved change carries the new consent. The lambda
    // keeps `this`, so the store has to stay at the address where it was built.
    end_.Script("readState", ScriptedAnswer::Computed([this](const TypedValue&) {
                  return ScriptedAnswer::Value(TypedValueMap{{"automatic_consent", consent_},
                                                             {"notice_version", int64_t{1}},
                                                             {"reports", TypedValueList{}},
                                                             {"rate_attempts", TypedValueList{}},
                                                             {"retry_after_until", TypedValue()}});
                }));
    // A change gets no reply until Answer() takes it, which lets a test look at the page in the
    // middle of one.
    end_.Script("setConsent", ScriptedAnswer::Late());
  }

  // Tests wait for this to reach 1 before they answer, as a click takes some turns to get to the
  // store.
  size_t held() const { return end_.HeldCount(); }
  // Answers the oldest held change: saved (the store then holds it) or refused.
  void Answer(bool saved) {
    // Null when no change is held; the assertion then ends this helper and leaves `consent_` as it
    // was.
    std::unique_ptr<engine::MethodResult> result = end_.TakeHeld("setConsent");
    ASSERT_NE(result, nullptr);
    if (saved) {
      // Flips the value instead of reading the one asked for, so it fits changes that each ask for
      // the opposite of what is stored: from off, one saved change gives on. It is set before the
      // reply, so a state read that the reply sets off finds the new value.
      consent_ = !consent_;
      result->Success(TypedValue());
    } else {
      result->Error("diagnostics_storage_failed", "The store could not be written.", std::nullopt);
    }
  }

 private:
  ScriptedChannelEnd end_;
  bool consent_ = false;
};

// The page with a report store that holds each consent change, there before the scene's sign-in;
// the store goes before the scene.
struct ConsentScene {
  explicit ConsentScene(UiSceneOptions options) {
    // Replaces any `channel_ends` in the options. The store is built in place inside the optional,
    // which its own use of `this` requires, and this struct cannot be copied or moved either,
    // because of its unique_ptr and its declared destructor.
    options.channel_ends = [this](ControllerTestRig& rig) { store.emplace(rig); };
    scene = std::make_unique<UiScene>(std::move(options));
  }
  // Members are destroyed in reverse order, so without this the scene would go first, along with
  // the rig the store's channel end was built on.
  ~ConsentScene() { store.reset(); }

  std::optional<ConsentStore> store;
  std::unique_ptr<UiScene> scene;
};

constexpr char kConsent[] = "settings-diagnostics-consent";
constexpr char kConsentFailure[] = "settings-diagnostics-consent-failure";

// From a category's chip, Tab walks its chips, then every switch, segment, field and button of its
// panels top to bottom, and comes back round to the chips.
TEST(SettingsPage, TabWalksEveryControlInReadingOrder) {
  const std::vector<std::string> chips = {"settings-category-general",
                                          "settings-category-connection",
                                          "settings-category-privacy", "settings-category-updates"};
  struct Case {
    int category;
    std::vector<std::string> controls;
  };
  const Case cases[] = {
      {0,
       // "Clair", "Sombre", "Système", by their values.
       {"settings-theme-1", "settings-theme-2", "settings-theme-0", "settings-language",
        "settings-launch-with-windows", "settings-windows-notifications"}},
      {1,
       {"settings-auto-connect", "settings-automatic-reconnect", "settings-protocol-0",
        "settings-protocol-1", "settings-protocol-2"}},
      {2,
       {"settings-kill-switch", "settings-dns-protection", "settings-webrtc-protection",
        "settings-diagnostics-consent"}},
      {3, {"updateCheck"}},
  };
  // The consent switch is one of the stops, and it is enabled only with a report store that
  // answers.
  ConsentScene consent(Options({.component = PageAlone()}));
  UiScene& scene = *consent.scene;
  ASSERT_TRUE(scene.ready());
  scene.window().requestActivate();
  ASSERT_TRUE(scene.WaitUntil([&] { return QGuiApplication::focusWindow() == &scene.window(); }));
  for (const Case& c : cases) {
    ASSERT_TRUE(Choose(scene, c.category));
    // Tab passes over a disabled item, so walking before the session is bound would miss the
    // consent switch.
    if (c.category == 2) {
      ASSERT_TRUE(scene.WaitUntil([&] { return Enabled(scene, kConsent); }));
    }
    std::vector<std::string> expected = chips;
    expected.insert(expected.end(), c.controls.begin(), c.controls.end());
    // The first chip is expected twice, at the start and after the last control. For updates that
    // makes 4 + 1 + 1 = 6 names and five presses of Tab.
    expected.push_back(chips.front());
    scene.FindItem(chips.front())->forceActiveFocus(Qt::TabFocusReason);
    std::vector<std::string> reached = {Focused(scene).toStdString()};
    // Adds one name for each press, whether or not the focus moved. A stuck focus therefore
    // repeats a name and fails the comparison instead of looping for ever.
    while (reached.size() < expected.size()) {
      const QString before = Focused(scene);
      scene.Key(Qt::Key_Tab);
      scene.WaitUntil([&] { return Focused(scene) != before; });
      reached.push_back(Focused(scene).toStdString());
    }
    EXPECT_EQ(reached, expected) << kCategories[c.category];
  }
}

TEST(SettingsPage, TheConsentSwitchIsOffSignedOut) {
  // Built without Options(), which would sign the user in.
  ConsentScene signed_out({.reduced_motion = true, .component = PageAlone()});
  UiScene& scene = *signed_out.scene;
  ASSERT_TRUE(scene.ready());
  ASSERT_TRUE(Choose(scene, 2));
  EXPECT_FALSE(Enabled(scene, kConsent));
  EXPECT_FALSE(scene.Shows(kConsentFailure));
}

TEST(SettingsPage, TheConsentSwitchWaitsForEachChangeAndSaysWhenItFailed) {
  ConsentScene consent(Options({.component = PageAlone()}));
  UiScene& scene = *consent.scene;
  ASSERT_TRUE(scene.ready());
  ASSERT_TRUE(Choose(scene, 2));
  // Bound once the sign-in's session reaches the report queue.
  ASSERT_TRUE(scene.WaitUntil([&] { return Enabled(scene, kConsent); }));
  EXPECT_FALSE(Checked(scene, kConsent));

  // Refused: the switch stays off and the line says so.
  ASSERT_TRUE(scene.Click(kConsent));
  // With the change held by the store the page is surely in the middle of it: locked against a
  // second click and still showing the stored value.
  ASSERT_TRUE(scene.WaitUntil([&] { return consent.store->held() == 1; }));
  EXPECT_FALSE(Enabled(scene, kConsent));
  EXPECT_FALSE(Checked(scene, kConsent));
  // Created before the answer, so it is already recording when the failure line appears.
  AccessibilityRecorder recorder;
  consent.store->Answer(false);
  ASSERT_TRUE(scene.WaitUntil([&] { return scene.Shows(kConsentFailure); }));
  const QString failure = QStringLiteral(
      "Ce choix n’a pas pu être enregistré. Il pourrait être perdu au redémarrage. Réessayez.");
  EXPECT_EQ(Text(scene, kConsentFailure), failure);
  // A live region: announced as it appears.
  EXPECT_EQ(AccessibilityRecorder::Role(scene.Find(kConsentFailure)), QAccessible::AlertMessage);
  EXPECT_THAT(recorder.NamesAnnounced(scene.Find(kConsentFailure)), ::testing::Contains(failure));
  // Unlocked again after the refusal, so the user can retry as the line suggests.
  EXPECT_TRUE(Enabled(scene, kConsent));
  EXPECT_FALSE(Checked(scene, kConsent));

  // Saved: on, and the line goes as the change starts.
  ASSERT_TRUE(scene.Click(kConsent));
  ASSERT_TRUE(scene.WaitUntil([&] { return consent.store->held() == 1; }));
  EXPECT_FALSE(scene.Shows(kConsentFailure));
  EXPECT_FALSE(Enabled(scene, kConsent));
  consent.store->Answer(true);
  // Both are in one condition because the new value and the end of the lock may arrive on
  // different turns.
  ASSERT_TRUE(
      scene.WaitUntil([&] { return Checked(scene, kConsent) && Enabled(scene, kConsent); }));
  EXPECT_FALSE(scene.Shows(kConsentFailure));
}

TEST(SettingsPage, AConsentReplyAfterAnotherAccountSignedInChangesNothing) {
  constexpr char kOther[] = "lin@kivo.test";
  UiSceneOptions options = Options({.component = PageAlone()});
  // Takes the place of the accounts set by Options(), so there is no location here; this test
  // never connects.
  options.accounts = [&](account_service::AccountState& state) {
    state.AddAccount({kOther, "other secret", "Lin"});
  };
  ConsentScene consent(std::move(options));
  UiScene& scene = *consent.scene;
  ASSERT_TRUE(scene.ready());
  ASSERT_TRUE(Choose(scene, 2));
  ASSERT_TRUE(scene.WaitUntil([&] { return Enabled(scene, kConsent); }));
  ASSERT_TRUE(scene.Click(kConsent));
  ASSERT_TRUE(scene.WaitUntil([&] { return consent.store->held() == 1; }));
  // Refused once with the account unchanged, which shows that a refusal does bring up the line.
  // Its absence at the end then means something.
  consent.store->Answer(false);
  ASSERT_TRUE(scene.WaitUntil([&] { return scene.Shows(kConsentFailure); }));

  // A change held while the account changes.
  ASSERT_TRUE(scene.Click(kConsent));
  ASSERT_TRUE(scene.WaitUntil([&] { return consent.store->held() == 1; }));
  // Signs out with the second change still unanswered, so its reply can come only after the
  // account has changed.
  RunTask(scene.controller().SignOut());
  EXPECT_FALSE(Enabled(scene, kConsent));
  const std::string password = "other secret";
  ASSERT_TRUE(RunTask(
      scene.controller().SignIn(kOther, platform::SecretBytes(password.begin(), password.end()))));
  // Usable although the old change is still held: the new account does not wait for the previous
  // one's reply.
  ASSERT_TRUE(scene.WaitUntil([&] { return Enabled(scene, kConsent); }));
  EXPECT_FALSE(scene.Shows(kConsentFailure));

  // Its refusal comes for the previous account: no line, the switch stays usable.
  consent.store->Answer(false);
  // There is no event to wait for when nothing should happen. A condition that is never true makes
  // this run for its full 100 ms, time for a wrong update to show.
  scene.WaitUntil([] { return false; }, std::chrono::milliseconds(100));
  EXPECT_FALSE(scene.Shows(kConsentFailure));
  EXPECT_TRUE(Enabled(scene, kConsent));
  EXPECT_FALSE(Checked(scene, kConsent));
}

// Arabic mirrors French: the title, the chips and each category's controls start where French's
// do, from the other side.
TEST(SettingsPage, ArabicMirrorsFrench) {
  // Indexed by category, with updates left out. Rows are given by their ends: the theme segments
  // run 1, 2, 0, so 1 and 0 are the outer ones, as 0 and 2 are for the protocol.
  const std::vector<std::vector<QString>> controls = {
      {"settings-theme-1", "settings-theme-0", "settings-language", "settings-launch-with-windows",
       "settings-windows-notifications"},
      {"settings-auto-connect", "settings-protocol-0", "settings-protocol-2"},
      {"settings-kill-switch", "settings-webrtc-protection", "settings-diagnostics-consent"},
  };
  // The column of chips when wide, the drop-down when narrow.
  struct Form {
    int width;
    std::vector<QString> navigation;
  };
  const Form forms[] = {
      {1000, {"pageTitle", "settings-category-general", "settings-category-updates"}},
      {600, {"pageTitle", "settings-category-selector"}},
  };
  for (const Form& form : forms) {
    // Both scenes are alive together, since the audit compares one window with the other.
    UiScene french(Options({.width = form.width, .component = PageAlone()}));
    UiScene arabic(
        Options({.width = form.width, .language = AppLanguage::kArabic, .component = PageAlone()}));
    ASSERT_TRUE(french.ready());
    ASSERT_TRUE(arabic.ready());
    for (int index = 0; index < static_cast<int>(controls.size()); ++index) {
      ASSERT_TRUE(Choose(french, index));
      ASSERT_TRUE(Choose(arabic, index));
      // Copied anew for each category, so the controls of the one before are not looked for again.
      std::vector<QString> keys = form.navigation;
      keys.insert(keys.end(), controls[index].begin(), controls[index].end());
      std::vector<std::string> faults;
      // Audits again until the two agree, as either layout may still be settling. When the time
      // runs out, `faults` holds the last attempt's findings for the check below.
      arabic.WaitUntil([&] {
        faults = LayoutAudit::MirroringFaults(french.window(), arabic.window(), keys);
        return faults.empty();
      });
      EXPECT_THAT(faults, IsEmpty()) << form.width << " " << kCategories[index];
    }
  }
}

// The four categories at three widths in each look, audited.
TEST(SettingsPage, ShotsAreCleanInEveryLookAtThreeWidths) {
  for (const UiLook& c : kEveryLook) {
    for (int width : {1000, 800, 600}) {
      // One scene for each look and width, reused for its four categories.
      UiScene scene(Options({.width = width,
                             .height = 900,
                             .language = c.language,
                             .theme = c.theme,
                             .component = PageAlone()}));
      ASSERT_TRUE(scene.ready()) << c.name;
      for (int index = 0; index < 4; ++index) {
        ASSERT_TRUE(Choose(scene, index)) << c.name << " " << width << " " << index;
        // Never true, so it simply lets 50 ms pass for the layout to settle before the audit and
        // the shot.
        scene.WaitUntil([] { return false; }, std::chrono::milliseconds(50));
        // An expectation and not an assertion: a category with faults still gets its shot, and the
        // remaining ones are still audited.
        EXPECT_THAT(LayoutAudit().Faults(scene.window()), IsEmpty())
            << c.name << " " << width << " " << kCategories[index];
        // Category, width and look are all in the name, so that the shots of one run do not
        // overwrite each other: privacy at 800 begins with kivovpn_settings_privacy_800_.
        scene.Shoot(QStringLiteral("kivovpn_settings_%1_%2_%3.png")
                        .arg(QString::fromLatin1(kCategories[index]))
                        .arg(width)
                        .arg(QString::fromLatin1(c.name)));
      }
    }
  }
}

}  // namespace
}  // namespace kivovpn::app::testing
