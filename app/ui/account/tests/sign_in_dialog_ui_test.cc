// The sign-in dialog on the real controller and the local account service: requests that merge
// into one dialog, the e-mail form's keys and its failures, the browser's wait and its cancel,
// what may close it, and its compact spacing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QAccessible>
#include <QQmlEngine>
#include <QTest>
#include <memory>
#include <string>

#include "app/runtime/detach.h"
#include "app/runtime/testing/loop_turns.h"
#include "app/ui/account/sign_in_requests.h"
#include "app/ui/testing/accessibility_recorder.h"
#include "app/ui/testing/layout_audit.h"
#include "app/ui/testing/ui_scene.h"

namespace kivovpn::app::testing {
namespace {

// The account is seeded with this exact address, while the form test types it with spaces around
// it.
constexpr char kEmail[] = "ada@kivo.test";
// Spaces around it belong to it: the dialog sends a password exactly as typed.
constexpr char kPassword[] = " correct horse ";

// The host alone: the shell's sign-in gate would add requests of its own.
UiSceneOptions WithAccount(UiSceneOptions options = {}) {
  // Replaces the component and the accounts of the options passed in and keeps the rest; callers
  // set height, theme or language on the result.
  options.component =
      QUrl::fromLocalFile(QStringLiteral(KIVOVPN_ACCOUNT_FIXTURES "/SignInOnly.qml"));
  options.accounts = [](account_service::AccountState& state) {
    state.AddAccount({kEmail, kPassword, "Ada"});
    // The portal approves this account, so a browser sign-in that is played to its end succeeds.
    state.SetPortal(kEmail, account_service::PortalDecision::kAllow);
  };
  return options;
}

// Gets the very instance the scene's QML uses, through its engine and type id. The scene must be
// ready: before that the item, and with it the engine, may be missing.
ui::SignInRequests& Requests(UiScene& scene) {
  QQmlEngine* engine = qmlEngine(scene.item());
  return *engine->singletonInstance<ui::SignInRequests*>(
      qmlTypeId("KivoVpn.App", 1, 0, "SignInRequests"));
}

// One request's run, as the screens start it; `ended` once it did.
std::shared_ptr<bool> Request(UiScene& scene, bool authentication_required, bool resume) {
  // Shared with the coroutine, which may still write it after the caller has let go; some tests
  // below ignore the result and leave their dialogs open.
  auto ended = std::make_shared<bool>(false);
  Detach("test",
         [](ui::SignInRequests& requests, AppController& controller, bool required, bool resume,
            std::shared_ptr<bool> ended) -> QCoro::Task<> {
           // Returns only once the whole run ended, a merged one included. If it throws, `ended`
           // stays false and the waiting test fails.
           co_await requests.Show(controller, required, resume);
           *ended = true;
         }(Requests(scene), scene.controller(), authentication_required, resume, ended));
  return ended;
}

bool Shown(UiScene& scene, std::string_view name) {
  const auto found = scene.FindAll(name);
  // A name that is missing or found twice counts as not shown.
  if (found.size() != 1) return false;
  // The dialog itself is a popup, not an item, so it has no isVisible() and its `visible` property
  // is read instead.
  auto* item = qobject_cast<QQuickItem*>(found.front());
  return item ? item->isVisible() : found.front()->property("visible").toBool();
}

// Walks one dialog through a refused sign-in by mouse, then an accepted one by keyboard, and
// checks in between that the refusal took nothing from the form.
TEST(SignInDialog, EmailFormKeepsItsFieldsOnFailureAndSignsInWithTheKeyboard) {
  UiScene scene(WithAccount());
  ASSERT_TRUE(scene.ready());
  const auto ended = Request(scene, false, false);
  ASSERT_TRUE(scene.WaitUntil([&] { return Shown(scene, "signInDialog"); }));
  // Signed out with nothing in the way: the dialog is the only way on.
  EXPECT_FALSE(Shown(scene, "cancelSignInButton"));
  scene.Shoot(QStringLiteral("kivovpn_sign_in_normal.png"));
  EXPECT_THAT(scene.SettledLayoutFaults(), ::testing::IsEmpty());

  ASSERT_TRUE(scene.Type("emailField", QStringLiteral("  ada@kivo.test ")));
  // Without the outer spaces this is not the account's password, so the service refuses it. A
  // dialog that trimmed passwords would fail the second attempt instead.
  ASSERT_TRUE(scene.Type("passwordField", QStringLiteral("correct horse")));
  // Started before the click, or the announcement of the error could be missed.
  AccessibilityRecorder recorder;
  ASSERT_TRUE(scene.Click("signInButton"));
  ASSERT_TRUE(scene.WaitUntil([&] { return Shown(scene, "signInError"); }));
  // The error line is a live region: assistive technology hears the message as it shows.
  EXPECT_EQ(AccessibilityRecorder::Role(scene.Find("signInError")), QAccessible::AlertMessage);
  EXPECT_THAT(recorder.NamesAnnounced(scene.Find("signInError")),
              ::testing::Contains(scene.controller().messageText()));
  EXPECT_FALSE(scene.controller().profile().has_value());
  EXPECT_EQ(scene.Read("signInError", "text").toString(), scene.controller().messageText());
  // The spaces around the address are still in the field. The second attempt sends the same text
  // and succeeds, so they are dropped only for the sign-in.
  EXPECT_EQ(scene.Read("emailField", "text").toString(), QStringLiteral("  ada@kivo.test "));
  EXPECT_EQ(scene.Read("passwordField", "text").toString(), QStringLiteral("correct horse"));
  EXPECT_TRUE(scene.Read("passwordField", "enabled").toBool());
  // A refused sign-in is not an answer: the request stays open and its caller keeps waiting.
  EXPECT_FALSE(*ended);

  // The typed password again, this time with its spaces; Enter goes from the e-mail to the
  // password, then submits.
  QQuickItem* password = scene.FindItem("passwordField");
  // Only the password is cleared; the address must have survived the failure for the next attempt
  // to work.
  QMetaObject::invokeMethod(password, "clear");
  ASSERT_TRUE(scene.Click("emailField"));
  scene.Key(Qt::Key_Return);
  ASSERT_TRUE(password->hasActiveFocus());
  ASSERT_TRUE(scene.Type("passwordField", QString::fromLatin1(kPassword)));
  scene.Key(Qt::Key_Return);
  ASSERT_TRUE(scene.WaitUntil([&] { return *ended; }));
  ASSERT_TRUE(scene.controller().profile().has_value());
  EXPECT_EQ(scene.controller().profile()->email, kEmail);
  // A closed dialog may be destroyed or just hidden; either will do.
  EXPECT_TRUE(scene.FindAll("signInDialog").empty() || !Shown(scene, "signInDialog"));
  EXPECT_EQ(scene.Read("snackBar", "text").toString(),
            QStringLiteral("Vous êtes connecté à KivoVPN."));
  // The request leaves the registry before its callers resume, so this needs no wait.
  EXPECT_FALSE(Requests(scene).isOpen(&scene.controller()));
}

// The password is passed to the sign-in as a range of 15 characters: 7 and 5 for the words, one
// space between them and one on each side.
TEST(SignInDialog, LaterRequestsMergeIntoTheOpenDialog) {
  UiScene scene(WithAccount());
  ASSERT_TRUE(scene.ready());
  // Signed in, the request keeps the caller's flags.
  ASSERT_TRUE(
      RunTask(scene.controller().SignIn(kEmail, platform::SecretBytes(kPassword, kPassword + 15))));
  // The cancel button proves that the request was not turned into a required one, as it would be
  // when signed out.
  const auto first = Request(scene, false, false);
  ASSERT_TRUE(scene.WaitUntil([&] { return Shown(scene, "cancelSignInButton"); }));
  // Kept to compare with after the merge: the second request must change this object, not replace
  // it.
  ui::SignInRequest* request = Requests(scene).requestFor(&scene.controller());
  ASSERT_NE(request, nullptr);

  // Both flags go from false to true, and the open dialog follows without being opened again: its
  // cancel button disappears.
  const auto second = Request(scene, true, true);
  ASSERT_TRUE(scene.WaitUntil([&] { return !Shown(scene, "cancelSignInButton"); }));
  EXPECT_EQ(scene.FindAll("signInDialog").size(), 1u);
  EXPECT_EQ(Requests(scene).requestFor(&scene.controller()), request);
  EXPECT_TRUE(request->resumeConnection());
  EXPECT_TRUE(request->authenticationRequired());
  // Required now: Escape no longer closes it.
  scene.Key(Qt::Key_Escape);
  // The condition is never true, so this simply lets events run for 100 ms, time enough for an
  // unwanted close to happen.
  scene.WaitUntil([] { return false; }, std::chrono::milliseconds(100));
  EXPECT_TRUE(Shown(scene, "signInDialog"));

  // Required stops the user's ways out, not a direct close() call. It counts as a no, so nothing
  // reconnects although resuming was asked.
  QMetaObject::invokeMethod(scene.Find("signInDialog"), "close");
  // Both callers wait for the same run and must both be released by its end.
  ASSERT_TRUE(scene.WaitUntil([&] { return *first && *second; }));
  EXPECT_FALSE(Requests(scene).isOpen(&scene.controller()));
}

TEST(SignInDialog, CancelledBrowserWaitBringsTheFormBackAndItsLateResultChangesNothing) {
  UiScene scene(WithAccount());
  ASSERT_TRUE(scene.ready());
  // The launcher reports that the browser opened, but nobody acts in it, so the dialog goes on
  // waiting until it is cancelled.
  scene.url_launcher().AnswerWith(ScriptedUrlLauncher::Answer::kOpened);
  const auto ended = Request(scene, false, false);
  ASSERT_TRUE(scene.WaitUntil([&] { return Shown(scene, "browserSignInButton"); }));
  // The dialog's column lays its rows out on the frame after it shows.
  scene.WaitUntil([] { return false; }, std::chrono::milliseconds(100));
  ASSERT_TRUE(scene.Click("browserSignInButton"));
  // The heading is checked as well as the card, since the same card also serves the later
  // finishing state with another text.
  ASSERT_TRUE(scene.WaitUntil([&] {
    return Shown(scene, "browserWaitingCard") &&
           scene.Read("browserWaitingHeading", "text").toString() ==
               QStringLiteral("Connexion dans le navigateur");
  }));
  EXPECT_FALSE(Shown(scene, "emailForm"));
  EXPECT_FALSE(Shown(scene, "signInButton"));
  EXPECT_TRUE(Shown(scene, "reopenBrowserButton"));
  scene.Shoot(QStringLiteral("kivovpn_sign_in_waiting.png"));

  // Cancels only the browser attempt: the form returns while the request stays open, and `ended`
  // is still false below.
  ASSERT_TRUE(scene.Click("cancelBrowserButton"));
  ASSERT_TRUE(scene.WaitUntil([&] { return Shown(scene, "emailForm"); }));
  // The cancelled attempt's result comes back later; the dialog stays as it is.
  scene.WaitUntil([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_TRUE(Shown(scene, "signInDialog"));
  EXPECT_FALSE(Shown(scene, "signInError"));
  EXPECT_TRUE(scene.Read("browserSignInButton", "enabled").toBool());
  EXPECT_FALSE(*ended);
  // Ends the run before the scene goes, with no sign-in.
  QMetaObject::invokeMethod(scene.Find("signInDialog"), "close");
  ASSERT_TRUE(scene.WaitUntil([&] { return *ended; }));
}

TEST(SignInDialog, WhileTheSignInCompletesNothingClosesItAndNoButtonActs) {
  UiScene scene(WithAccount());
  ASSERT_TRUE(scene.ready());
  account_service::AccountService& service = scene.service().service();
  // The token request reaches the service, but its reply is held until ReleaseHeld, which freezes
  // the sign-in in its last step for as long as the checks need.
  service.Faults().Add("POST", "/v1/auth/desktop/token", {.held_until_released = true});
  // This answer also plays the user's part in the browser, so the sign-in gets as far as the token
  // request by itself.
  scene.url_launcher().AnswerWith(ScriptedUrlLauncher::Answer::kPlaysBrowser);
  // Not required: only the completion keeps it open.
  const auto ended = Request(scene, false, false);
  ASSERT_TRUE(scene.WaitUntil([&] { return Shown(scene, "browserSignInButton"); }));
  scene.WaitUntil([] { return false; }, std::chrono::milliseconds(100));
  AccessibilityRecorder recorder;
  ASSERT_TRUE(scene.Click("browserSignInButton"));
  // A held reply shows that the token request has arrived; only then is the dialog expected to say
  // that it is finishing.
  ASSERT_TRUE(scene.WaitUntil([&] { return service.HeldReplies() == 1; }));
  ASSERT_TRUE(scene.WaitUntil([&] {
    return scene.Read("browserWaitingHeading", "text").toString() ==
           QStringLiteral("Finalisation de la connexion…");
  }));
  EXPECT_EQ(scene.Read("browserWaitingText", "text").toString(),
            QStringLiteral("Votre compte est en cours de vérification."));
  // The heading is a live region: the change was announced.
  EXPECT_THAT(recorder.NamesAnnounced(scene.Find("browserWaitingHeading")),
              ::testing::Contains(QStringLiteral("Finalisation de la connexion…")));
  // These must not be visible at all, whereas the controls in the next loop stay on screen but are
  // disabled.
  for (const char* button :
       {"reopenBrowserButton", "cancelBrowserButton", "signInButton", "cancelSignInButton"}) {
    EXPECT_FALSE(Shown(scene, button)) << button;
  }
  for (const char* control : {"quitButton", "registerLink", "updatesLink", "diagnosticsLink"}) {
    EXPECT_FALSE(scene.Read(control, "enabled").toBool()) << control;
  }
  // Neither Escape nor a press on the barrier closes it.
  scene.window().requestActivate();
  scene.Key(Qt::Key_Escape);
  // The point lies in the window's top left corner, outside the dialog.
  QTest::mouseClick(&scene.window(), Qt::LeftButton, Qt::NoModifier, QPoint(4, 4));
  // Gives a wrong close 200 ms to show before the checks.
  scene.WaitUntil([] { return false; }, std::chrono::milliseconds(200));
  EXPECT_TRUE(Shown(scene, "signInDialog"));
  EXPECT_FALSE(*ended);

  // The reply goes out now, and the same sign-in that was frozen must complete and end the run.
  service.ReleaseHeld();
  ASSERT_TRUE(scene.WaitUntil([&] { return *ended; }));
  EXPECT_TRUE(scene.controller().profile().has_value());
  EXPECT_EQ(scene.Read("snackBar", "text").toString(),
            QStringLiteral("Vous êtes connecté à KivoVPN."));
  BrowserVisit visit;
  // The scripted browser must really have made a visit, not only reported that it opened.
  EXPECT_TRUE(scene.url_launcher().WaitForVisit(visit));
}

TEST(SignInDialog, ABrowserThatWillNotOpenAgainIsSaidAndAnnounced) {
  UiScene scene(WithAccount());
  ASSERT_TRUE(scene.ready());
  const auto ended = Request(scene, false, false);
  ASSERT_TRUE(scene.WaitUntil([&] { return Shown(scene, "browserSignInButton"); }));
  scene.WaitUntil([] { return false; }, std::chrono::milliseconds(100));
  ASSERT_TRUE(scene.Click("browserSignInButton"));
  // No launcher answer was scripted, so the first opening succeeds by default and the waiting card
  // comes up.
  ASSERT_TRUE(scene.WaitUntil([&] { return Shown(scene, "reopenBrowserButton"); }));
  // The button is visible before it can be used; a click made too early would do nothing.
  ASSERT_TRUE(
      scene.WaitUntil([&] { return scene.Read("reopenBrowserButton", "enabled").toBool(); }));
  // Shows that the text checked further down comes from the refused second opening, not from the
  // first.
  EXPECT_FALSE(Shown(scene, "browserProblem"));

  AccessibilityRecorder recorder;
  // From here on the launcher refuses, which only the reopening meets.
  scene.url_launcher().AnswerWith(ScriptedUrlLauncher::Answer::kDeclined);
  ASSERT_TRUE(scene.Click("reopenBrowserButton"));
  const QString expected = QStringLiteral(
      "Le navigateur n’a pas pu être ouvert. Vérifiez votre navigateur par défaut puis réessayez.");
  ASSERT_TRUE(scene.WaitUntil([&] { return Shown(scene, "browserProblem"); }));
  EXPECT_EQ(scene.Read("browserProblem", "text").toString(), expected);
  EXPECT_THAT(recorder.NamesAnnounced(scene.Find("browserProblem")), ::testing::Contains(expected));
  // Still waiting for the browser, and another try is offered.
  EXPECT_TRUE(
      scene.WaitUntil([&] { return scene.Read("reopenBrowserButton", "enabled").toBool(); }));
  EXPECT_TRUE(Shown(scene, "browserWaitingCard"));
  // One address from the first opening and one from the refused attempt: the launcher was really
  // asked again.
  EXPECT_EQ(scene.url_launcher().addresses().size(), 2u);

  // The form has to be back before closing, so that the browser attempt is over when the run ends.
  ASSERT_TRUE(scene.Click("cancelBrowserButton"));
  ASSERT_TRUE(scene.WaitUntil([&] { return Shown(scene, "emailForm"); }));
  QMetaObject::invokeMethod(scene.Find("signInDialog"), "close");
  ASSERT_TRUE(scene.WaitUntil([&] { return *ended; }));
}

TEST(SignInDialog, UsesCompactSpacingUnder700High) {
  struct Case {
    int height;
    bool compact;
  };
  // One pixel on each side of the limit: 699 is compact with a top padding of 12, 700 is not and
  // has 20.
  for (const Case c : {Case{699, true}, Case{700, false}}) {
    UiSceneOptions options = WithAccount();
    options.height = c.height;
    UiScene scene(options);
    ASSERT_TRUE(scene.ready());
    const auto ended = Request(scene, false, false);
    ASSERT_TRUE(scene.WaitUntil([&] { return Shown(scene, "signInDialog"); }));
    EXPECT_EQ(scene.Read("signInDialog", "compact").toBool(), c.compact) << c.height;
    EXPECT_EQ(scene.Read("signInDialog", "topPadding").toReal(), c.compact ? 12 : 20) << c.height;
    if (c.compact) scene.Shoot(QStringLiteral("kivovpn_sign_in_compact.png"));
    QMetaObject::invokeMethod(scene.Find("signInDialog"), "close");
    ASSERT_TRUE(scene.WaitUntil([&] { return *ended; }));
  }
}

// The dialog as the gate opens it, in each theme and language: normal, waiting for the browser,
// and compact; nothing overflows, overlaps or leaves the window, and in Arabic its parts start on
// the mirrored side.
TEST(SignInDialog, LaysOutCleanlyInEachLanguageAndTheme) {
  const struct {
    AppLanguage language;
    const char* code;
  } languages[] = {
      {AppLanguage::kFrench, "fr"}, {AppLanguage::kEnglish, "en"}, {AppLanguage::kArabic, "ar"}};
  // The actions' start edges hang on their neighbours' widths, which the Arabic fonts change by a
  // pixel or two: the parts compared start at the dialog's own edges.
  const std::vector<QString> form_keys = {"signInTitle",         "signInIntroduction",
                                          "browserSignInButton", "emailField",
                                          "passwordField",       "registerLink"};
  // A list of its own, because the form's fields are hidden while the browser is awaited.
  const std::vector<QString> waiting_keys = {"signInTitle", "browserWaitingHeading",
                                             "reopenBrowserButton", "registerLink"};
  for (ThemeMode theme : {ThemeMode::kLight, ThemeMode::kDark}) {
    // Two French windows are kept per theme, one for each state compared. French must come first
    // in `languages` for the Arabic pass to have them.
    std::unique_ptr<UiScene> french_waiting;
    std::unique_ptr<UiScene> french_compact;
    for (const auto& language : languages) {
      const QString look =
          QStringLiteral("%1_%2").arg(theme == ThemeMode::kDark ? "dark" : "light", language.code);
      // Failures are recorded without stopping the test, so one bad language does not hide the
      // others; `state` and `look` also name the picture.
      const auto audit = [&](UiScene& scene, const char* state) {
        const std::vector<std::string> faults = scene.SettledLayoutFaults();
        EXPECT_TRUE(faults.empty())
            << state << " " << look.toStdString() << ": " << ::testing::PrintToString(faults);
        scene.Shoot(QStringLiteral("kivovpn_sign_in_%1_%2.png").arg(state, look));
      };
      UiSceneOptions options = WithAccount();
      options.language = language.language;
      options.theme = theme;
      options.reduced_motion = true;
      auto scene = std::make_unique<UiScene>(options);
      ASSERT_TRUE(scene->ready());
      scene->url_launcher().AnswerWith(ScriptedUrlLauncher::Answer::kOpened);
      // Asked for as required, so the dialog has no cancel button in any state.
      Request(*scene, true, false);
      ASSERT_TRUE(scene->WaitUntil([&] { return Shown(*scene, "signInDialog"); }));
      audit(*scene, "normal");
      ASSERT_TRUE(scene->Click("browserSignInButton"));
      // Waits for the reopen button to be enabled, so that the waiting state is audited once
      // settled and not halfway.
      ASSERT_TRUE(scene->WaitUntil([&] {
        return Shown(*scene, "reopenBrowserButton") &&
               scene->Read("reopenBrowserButton", "enabled").toBool();
      }));
      audit(*scene, "waiting");

      // 640 is under the limit of 700. The height is an option of the scene, so the compact form
      // needs a second one; the first keeps waiting for its browser.
      options.height = 640;
      auto compact = std::make_unique<UiScene>(options);
      ASSERT_TRUE(compact->ready());
      Request(*compact, true, false);
      ASSERT_TRUE(compact->WaitUntil([&] { return Shown(*compact, "signInDialog"); }));
      EXPECT_TRUE(compact->Read("signInDialog", "compact").toBool());
      audit(*compact, "compact");

      // The first scene is in its waiting state by now, so it is compared by `waiting_keys`; the
      // compact one still shows the form and is compared by `form_keys`.
      if (language.language == AppLanguage::kArabic) {
        EXPECT_THAT(
            LayoutAudit::MirroringFaults(french_waiting->window(), scene->window(), waiting_keys),
            ::testing::IsEmpty());
        EXPECT_THAT(
            LayoutAudit::MirroringFaults(french_compact->window(), compact->window(), form_keys),
            ::testing::IsEmpty());
      }
      // The dialogs stay open: their runs end as their scenes go.
      if (language.language == AppLanguage::kFrench) {
        // Moved out so that both windows are still there when the Arabic pass measures them.
        french_waiting = std::move(scene);
        french_compact = std::move(compact);
      }
    }
  }
}

}  // namespace
}  // namespace kivovpn::app::testing
