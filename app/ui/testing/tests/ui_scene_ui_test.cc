// The scene the screens' tests stand on: the root on the real controller in a real window with
// the chosen look, clean for the layout audit; real clicks that a covering item stops, typing and
// keys; the URL launcher that records addresses or plays the browser through the local account
// service; and the accessibility events of a live region.
#include "app/ui/testing/ui_scene.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QSize>
#include <string>

#include "app/ui/testing/accessibility_recorder.h"
#include "app/ui/testing/layout_audit.h"
#include "tools/account-service/desktop_auth.h"

namespace kivovpn::app::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

QUrl Fixture(const char* name) {
  return QUrl::fromLocalFile(QStringLiteral(KIVOVPN_UI_FIXTURES "/") + QString::fromLatin1(name));
}

TEST(UiScene, OpensTheRootWithTheControllersStatusInTheChosenLook) {
  struct Case {
    const char* shot;
    UiSceneOptions options;
    bool dark;
    bool right_to_left;
  };
  const Case cases[] = {
      {"kivovpn_scene_light_fr.png", {}, false, false},
      {"kivovpn_scene_dark_ar.png",
       {.width = 800,
        .height = 600,
        .language = AppLanguage::kArabic,
        .theme = ThemeMode::kDark,
        .text_scale = 1.5,
        .high_contrast = true,
        .reduced_motion = true},
       true,
       true},
  };
  for (const Case& c : cases) {
    UiScene scene(c.options);
    ASSERT_TRUE(scene.ready()) << c.shot;
    EXPECT_EQ(scene.window().size(), QSize(c.options.width, c.options.height)) << c.shot;
    EXPECT_EQ(scene.look().theme().dark(), c.dark) << c.shot;
    EXPECT_EQ(scene.look().texts().rightToLeft(), c.right_to_left) << c.shot;
    EXPECT_EQ(scene.look().environment().textScale(), c.options.text_scale) << c.shot;
    EXPECT_EQ(scene.look().environment().highContrast(), c.options.high_contrast) << c.shot;
    EXPECT_EQ(scene.look().environment().reducedMotion(), c.options.reduced_motion) << c.shot;
    EXPECT_EQ(scene.Read("pageTitle", "effectiveHorizontalAlignment").toInt(),
              c.right_to_left ? Qt::AlignRight : Qt::AlignLeft);
    if (!c.right_to_left) {
      EXPECT_EQ(scene.Read("pageTitle", "text").toString(), "Connexion VPN");
    }
    // Signed out, the sign-in dialog opens over the root; a frame drawn lays out its rows.
    ASSERT_TRUE(scene.WaitUntil([&] {
      const std::vector<QObject*> dialogs = scene.FindAll("signInDialog");
      return dialogs.size() == 1 && dialogs.front()->property("opened").toBool();
    })) << c.shot;
    scene.Grab();
    EXPECT_THAT(LayoutAudit().Faults(scene.window()), ::testing::IsEmpty()) << c.shot;
    scene.Shoot(QString::fromLatin1(c.shot));
  }
}

TEST(UiScene, ClicksTypesAndRefusesACoveredControl) {
  UiScene scene({.component = Fixture("CoveredControl.qml")});
  ASSERT_TRUE(scene.ready());
  EXPECT_EQ(scene.item()->property("controller").value<QObject*>(), &scene.controller());

  EXPECT_TRUE(scene.Click("freeButton"));
  ASSERT_TRUE(scene.WaitUntil([&] { return scene.item()->property("clicks").toInt() == 1; }));

  const ::testing::AssertionResult covered = scene.Click("coveredButton");
  EXPECT_FALSE(covered);
  EXPECT_THAT(covered.message(), HasSubstr("covered"));
  EXPECT_THAT(covered.message(), HasSubstr("shield"));
  EXPECT_FALSE(scene.Click("noSuchItem"));
  scene.WaitUntil([] { return false; }, std::chrono::milliseconds(50));
  EXPECT_EQ(scene.item()->property("clicks").toInt(), 1);

  ASSERT_TRUE(scene.Type("field", QStringLiteral("ada@kivo.test")));
  scene.Key(Qt::Key_Return);
  EXPECT_EQ(scene.item()->property("accepted").toString(), "ada@kivo.test");
}

// A misspelt member is only a warning to QML: the scene keeps each one, and fails the test with
// those left when it goes.
TEST(UiScene, KeepsTheQmlWarnings) {
  UiScene scene({.component = Fixture("Warns.qml")});
  ASSERT_TRUE(scene.ready());
  const std::vector<std::string> warnings = scene.TakeQmlWarnings();
  EXPECT_THAT(warnings, ::testing::Contains(HasSubstr("missingMember")));
  EXPECT_THAT(scene.TakeQmlWarnings(), ::testing::IsEmpty());
}

// The browser sign-in's launch goes through the scripted launcher: declined, it ends at once
// with the failure; played, the portal hands the code back to the application, which signs in.
TEST(UiScene, TheUrlLauncherRecordsAddressesOrPlaysTheBrowser) {
  constexpr char kEmail[] = "ada@kivo.test";
  struct Case {
    ScriptedUrlLauncher::Answer answer;
    bool signed_in;
  };
  for (const Case c : {Case{ScriptedUrlLauncher::Answer::kDeclined, false},
                       Case{ScriptedUrlLauncher::Answer::kPlaysBrowser, true}}) {
    UiScene scene({.accounts = [&](account_service::AccountState& state) {
      state.AddAccount({kEmail, "correct horse", "Ada"});
      state.SetPortal(kEmail, account_service::PortalDecision::kAllow);
    }});
    ASSERT_TRUE(scene.ready());
    scene.url_launcher().AnswerWith(c.answer);
    EXPECT_EQ(RunTask(scene.controller().SignInWithBrowser()), c.signed_in);
    ASSERT_EQ(scene.url_launcher().addresses().size(), 1u);
    EXPECT_THAT(scene.url_launcher().addresses().front(),
                StartsWith(std::string("https://") + UiScene::kPortalHost));
    EXPECT_EQ(scene.controller().profile().has_value(), c.signed_in);
    if (c.signed_in) {
      BrowserVisit visit;
      ASSERT_TRUE(scene.url_launcher().WaitForVisit(visit));
      EXPECT_THAT(visit.last_url, StartsWith("http://127.0.0.1:"));
      EXPECT_EQ(scene.controller().profile()->email, kEmail);
    }
  }
}

TEST(UiScene, RecordsWhatAssistiveTechnologyHears) {
  UiScene scene({.component = Fixture("LiveRegion.qml")});
  ASSERT_TRUE(scene.ready());
  AccessibilityRecorder recorder;
  QObject* status = scene.Find("liveStatus");
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(AccessibilityRecorder::Role(status), QAccessible::AlertMessage);
  scene.item()->setProperty("status", QStringLiteral("Connexion…"));
  scene.item()->setProperty("status", QStringLiteral("Connecté"));
  EXPECT_THAT(recorder.NamesAnnounced(status),
              ::testing::ElementsAre(QStringLiteral("Connexion…"), QStringLiteral("Connecté")));
  EXPECT_TRUE(AccessibilityRecorder::Selected(scene.Find("selectedEntry")));
  EXPECT_FALSE(AccessibilityRecorder::Selected(status));
}

}  // namespace
}  // namespace kivovpn::app::testing
