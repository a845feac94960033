// The account entry and its dialog on the real controller and the local account service: where the
// entry leads, when signing out asks first, what a failed sign-out reports, the subscription panel
// for each state the service gives, and service texts shown as plain text.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QAccessible>
#include <QHostAddress>
#include <QString>
#include <QTcpServer>
#include <QVariant>
#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "app/runtime/testing/loop_turns.h"
#include "app/ui/module/brand_config_view.h"
#include "app/ui/testing/accessibility_recorder.h"
#include "app/ui/testing/layout_audit.h"
#include "app/ui/testing/ui_scene.h"
#include "tools/account-service/account_state.h"

namespace kivovpn::app::testing {
namespace {

constexpr char kEmail[] = "ada@example.test";
constexpr char kPassword[] = "correct horse";

// The macro must expand to a string literal, since it is joined to "/" at compile time.
QUrl Fixture(const char* name) {
  return QUrl::fromLocalFile(QStringLiteral(KIVOVPN_ACCOUNT_FIXTURES "/") +
                             QString::fromLatin1(name));
}

platform::SecretBytes Secret(std::string_view text) {
  return platform::SecretBytes(text.begin(), text.end());
}

// Seeds the local service with one account, whose password is kPassword whatever the e-mail, so
// SignIn below works for it.
UiSceneOptions Options(const char* fixture, account_service::Json subscription = nullptr,
                       std::string first_name = "Ada", std::string email = kEmail) {
  UiSceneOptions options;
  options.component = Fixture(fixture);
  // Captured by value: the scene calls this after Options has returned and its arguments are gone.
  options.accounts = [=](account_service::AccountState& state) {
    account_service::AccountSeed seed{email, kPassword, first_name};
    // A null subscription keeps the seed's own default, which the panel shows as active; the retry
    // test relies on that.
    if (!subscription.is_null()) seed.subscription = subscription;
    state.AddAccount(seed);
  };
  return options;
}

// Runs the sign-in to its end before returning, so a test can go straight on with a signed-in
// controller.
bool SignIn(UiScene& scene, const std::string& email = kEmail) {
  return RunTask(scene.controller().SignIn(email, Secret(kPassword)));
}

// What the fixture recorded, oldest first, as plain strings: "signIn", "snack <text>", "web
// <address>" and "exit" are the ones compared here.
QStringList Events(UiScene& scene) { return scene.item()->property("events").toStringList(); }

// The panel's column places its parts at the next polish: waits until the details sit under the
// heading.
bool Settled(UiScene& scene) {
  return scene.WaitUntil([&] {
    QQuickItem* details = scene.FindItem("account-subscription-details");
    return details && details->isVisible() && details->y() > 0;
  });
}

// Exactly one object must carry the name: none, or a second copy, counts as not shown. The size
// check comes first, so Read only runs on a unique match.
bool Shown(UiScene& scene, std::string_view name) {
  return scene.FindAll(name).size() == 1 && scene.Read(name, "visible").toBool();
}

// Opens the account dialog and waits for the subscription it asks for once shown, so that no
// request outlives the test.
::testing::AssertionResult OpenDialog(UiScene& scene) {
  if (::testing::AssertionResult clicked = scene.Click("openAccount"); !clicked) return clicked;
  // `refreshed` is checked along with the loading flag because that flag is also false before the
  // load starts; alone it could let the wait end too early.
  if (!scene.WaitUntil([&] {
        return Shown(scene, "accountDialog") && scene.Read("accountDialog", "refreshed").toBool() &&
               !scene.controller().isLoadingSubscription();
      })) {
    return ::testing::AssertionFailure() << "the account dialog did not settle";
  }
  return ::testing::AssertionSuccess();
}

// The fixture's `done` goes up when a run of the entry ends. Waiting for it first gives the check
// for an absent dialog its meaning: by then the entry has finished, and a dialog can no longer be
// on its way.
TEST(AccountEntry, SignedOutAsksForTheSignInAndOpensNoDialog) {
  UiScene scene(Options("AccountEntry.qml"));
  ASSERT_TRUE(scene.ready());
  ASSERT_TRUE(scene.Click("openAccount"));
  ASSERT_TRUE(scene.WaitUntil([&] { return scene.item()->property("done").toInt() == 1; }));
  EXPECT_EQ(Events(scene), QStringList{"signIn"});
  EXPECT_TRUE(scene.FindAll("accountDialog").empty());
}

TEST(AccountEntry, SignOutAsksFirstOnlyWhileTheVpnHoldsOrWorkRuns) {
  UiScene scene(Options("AccountEntry.qml"));
  ASSERT_TRUE(scene.ready());
  ASSERT_TRUE(SignIn(scene));

  // Disconnected and idle: at once.
  ASSERT_TRUE(OpenDialog(scene));
  // The dialog shows the signed-in account's address, which also proves that it read the profile
  // before the sign-out below clears it.
  EXPECT_EQ(scene.Read("accountEmail", "text").toString(), kEmail);
  ASSERT_TRUE(scene.Click("accountSignOut"));
  ASSERT_TRUE(scene.WaitUntil([&] { return scene.item()->property("done").toInt() == 1; }));
  EXPECT_FALSE(scene.controller().profile().has_value());
  // Checked after the run ended, so a confirmation that came up late would not be missed.
  EXPECT_TRUE(scene.FindAll("confirmDialog").empty());

  // Connected: the confirmation first; "Annuler" keeps the session, confirming ends it.
  ASSERT_TRUE(SignIn(scene));
  // The status comes from the scripted peer; the next line makes sure the controller already acts
  // on it, or the dialog would take the idle path again.
  scene.rig().peer.SetStatus(VpnStatus::kConnected);
  ASSERT_TRUE(scene.controller().RequiresExplicitDisconnect());
  // The order matters: cancelling leaves the account signed in, which the second pass needs to
  // open the dialog again, while confirming ends the session and so comes last.
  for (const char* answer : {"confirmDialogCancel", "confirmDialogConfirm"}) {
    // `done` counts over the whole scene: it is 1 after the idle sign-out, so the cancelled pass
    // waits for 2 and the confirmed one for 3.
    const int done = scene.item()->property("done").toInt();
    ASSERT_TRUE(OpenDialog(scene));
    ASSERT_TRUE(scene.Click("accountSignOut"));
    ASSERT_TRUE(scene.WaitUntil([&] { return Shown(scene, "confirmDialog"); })) << answer;
    ASSERT_TRUE(scene.Click(answer));
    ASSERT_TRUE(
        scene.WaitUntil([&] { return scene.item()->property("done").toInt() == done + 1; }));
    // The profile survives exactly when the answer was the cancel button.
    EXPECT_EQ(scene.controller().profile().has_value(),
              std::string(answer) == "confirmDialogCancel")
        << answer;
  }
}

// A sign-out that did not complete says why in a snack bar; a message that was there before the
// sign-out (here while an update installs, when the sign-out does nothing) says nothing of it.
TEST(AccountEntry, ASignOutReportsOnlyAMessageItSetItself) {
  // `events` is the complete list expected, so an empty one means that no snack bar appeared. Each
  // case gets a scene of its own, and no message or scripted answer carries over.
  struct Case {
    const char* name;
    bool store_fails;
    bool installing;
    QStringList events;
  };
  const Case cases[] = {
      {"erase fails",
       true,
       false,
       {"snack La session enregistrée n’a pas pu être effacée. Réessayez la déconnexion du "
        "compte."}},
      {"older message", false, true, {}},
  };
  for (const Case& c : cases) {
    UiScene scene(Options("AccountEntry.qml"));
    ASSERT_TRUE(scene.ready()) << c.name;
    ASSERT_TRUE(SignIn(scene)) << c.name;
    if (c.store_fails) {
      // The store answers the sign-out's delete with an error, so the stored session stays and the
      // controller sets a message of its own.
      scene.rig().store.Script("delete",
                               ScriptedAnswer::Error("secure_storage_delete_failed", "disk"));
    }
    scene.rig().peer.SetUpdateInstalling(c.installing);
    // Set in both cases before the sign-out. With the failing store a different text must be
    // reported; with the update nothing replaces this one, so nothing may be.
    scene.rig().peer.SetMessage("Le VPN est déjà connecté.");
    ASSERT_TRUE(OpenDialog(scene));
    ASSERT_TRUE(scene.Click("accountSignOut"));
    // An installing update counts as running work, so the confirmation comes first although the
    // VPN is not connected.
    if (c.installing) {
      ASSERT_TRUE(scene.WaitUntil([&] { return Shown(scene, "confirmDialog"); })) << c.name;
      ASSERT_TRUE(scene.Click("confirmDialogConfirm"));
    }
    ASSERT_TRUE(scene.WaitUntil([&] { return scene.item()->property("done").toInt() == 1; }))
        << c.name;
    // Both cases keep the profile, for different reasons: the erase failed, or the sign-out did
    // nothing.
    EXPECT_TRUE(scene.controller().profile().has_value()) << c.name;
    EXPECT_EQ(Events(scene), c.events) << c.name;
    scene.rig().peer.SetUpdateInstalling(false);
  }
}

TEST(AccountEntry, QuitClosesTheDialogThenAsksForTheExitAndTheWebLinkKeepsItOpen) {
  UiScene scene(Options("AccountEntry.qml"));
  ASSERT_TRUE(scene.ready());
  // The dashboard link is built from the first of the two hosts, which is why the address expected
  // below starts with app.kivo.test.
  ui::BrandConfigView brand(BrandConfig(BrandHosts{"app.kivo.test", "www.kivo.test"}));
  ui::BrandConfigView::Provide(*qmlEngine(scene.item()), brand);
  ASSERT_TRUE(SignIn(scene));
  ASSERT_TRUE(OpenDialog(scene));
  ASSERT_TRUE(scene.Click("accountManageSubscription"));
  // Checked before Quit is clicked, since Quit closes the dialog too and would hide a link that
  // had closed it.
  EXPECT_TRUE(Shown(scene, "accountDialog"));
  ASSERT_TRUE(scene.Click("accountQuit"));
  ASSERT_TRUE(scene.WaitUntil([&] { return scene.item()->property("done").toInt() == 1; }));
  EXPECT_TRUE(scene.FindAll("accountDialog").empty());
  const QStringList events = Events(scene);
  // Exactly two events, in click order. This is an ASSERT because the indexing below needs both
  // entries.
  ASSERT_EQ(events.size(), 2);
  EXPECT_EQ(events[0], "web https://app.kivo.test/dashboard");
  EXPECT_EQ(events[1], "exit");
}

TEST(AccountEntry, AfterAnAccountChangeTheDialogsSignOutDoesNothing) {
  UiScene scene(Options("AccountEntry.qml"));
  ASSERT_TRUE(scene.ready());
  // The second account goes straight into the running service's state, because Options seeds only
  // one.
  scene.service().service().State().AddAccount({"grace@example.test", kPassword, "Grace"});
  ASSERT_TRUE(SignIn(scene));
  ASSERT_TRUE(OpenDialog(scene));
  // Signed out elsewhere, then another account signed in, while the dialog is open.
  RunTask(scene.controller().SignOut());
  ASSERT_TRUE(SignIn(scene, "grace@example.test"));
  // The button belongs to the dialog opened for the first account. The click must end the dialog's
  // run without signing out the account that is current now.
  ASSERT_TRUE(scene.Click("accountSignOut"));
  ASSERT_TRUE(scene.WaitUntil([&] { return scene.item()->property("done").toInt() == 1; }));
  // Stops the test here if the profile is gone, as the next line reads through it.
  ASSERT_TRUE(scene.controller().profile().has_value());
  EXPECT_EQ(scene.controller().profile()->email, "grace@example.test");
  EXPECT_TRUE(Events(scene).isEmpty());
}

// Counts by prefix in the service's whole request log, so addresses with a query string count as
// well. Loads from before the dialog are included: compare with an earlier count, not with zero.
int SubscriptionLoads(UiScene& scene) {
  int count = 0;
  for (const auto& request : scene.service().service().Log().Entries()) {
    if (request.target.starts_with("/v1/billing/subscription")) ++count;
  }
  return count;
}

// The dialog asks once for a fresh subscription when it is on screen.
// The glyph drawn inside `button`'s label, or an empty name when none shows.
QString ButtonGlyph(UiScene& scene, const char* button) {
  QObject* found = scene.Find(button);
  QQuickItem* glyph =
      found ? found->findChild<QQuickItem*>(QStringLiteral("plainLabelIcon")) : nullptr;
  // An icon can exist without being drawn: a hidden item or one with empty `text` counts as none.
  // `text` only tells whether something is drawn; the icon is identified by `name`.
  if (glyph == nullptr || !glyph->isVisible() || glyph->property("text").toString().isEmpty())
    return {};
  return glyph->property("name").toString();
}

TEST(AccountDialog, ItsButtonsCarryTheirIcons) {
  UiScene scene(Options("AccountEntry.qml"));
  ASSERT_TRUE(scene.ready());
  ASSERT_TRUE(SignIn(scene));
  ASSERT_TRUE(OpenDialog(scene));
  const struct {
    const char* button;
    const char* glyph;
  } cases[] = {{"accountManageSubscription", "open_in_new"},
               {"accountSignOut", "logout"},
               {"accountQuit", "power_settings_new"}};
  for (const auto& c : cases) EXPECT_EQ(ButtonGlyph(scene, c.button), c.glyph) << c.button;
  // Closing ends the entry's run, and `done` reaching 1 shows that it did before the scene is torn
  // down.
  ASSERT_TRUE(scene.Click("accountDialogClose"));
  ASSERT_TRUE(scene.WaitUntil([&] { return scene.item()->property("done").toInt() == 1; }));
}

TEST(AccountDialog, RefreshesTheSubscriptionOnceShown) {
  UiScene scene(Options("AccountEntry.qml"));
  ASSERT_TRUE(scene.ready());
  ASSERT_TRUE(SignIn(scene));
  // Taken after the sign-in, so a load made by the sign-in itself is not put down to the dialog.
  const int before = SubscriptionLoads(scene);
  // Clicked directly instead of through OpenDialog, so that the wait is on the request count
  // itself.
  ASSERT_TRUE(scene.Click("openAccount"));
  ASSERT_TRUE(scene.WaitUntil([&] { return SubscriptionLoads(scene) == before + 1; }));
  // Later frames ask nothing more.
  ASSERT_TRUE(scene.WaitUntil([&] { return !scene.controller().isLoadingSubscription(); }));
  scene.Grab();
  scene.Grab();
  // Compared for equality after two more frames: a dialog that asked again on each frame would
  // give before + 3 or so here.
  EXPECT_EQ(SubscriptionLoads(scene), before + 1);
  ASSERT_TRUE(scene.Click("accountDialogClose"));
  ASSERT_TRUE(scene.WaitUntil([&] { return scene.item()->property("done").toInt() == 1; }));
}

// Names and addresses come from the service: markup in them is shown as it is and loads nothing.
TEST(AccountEntry, ServiceTextsShowLiterally) {
  // Stands in for the image's host. Listening without a port picks a free one, and each new
  // connection adds to `requests`, so an image fetched from the markup would be noticed.
  QTcpServer server;
  ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
  int requests = 0;
  QObject::connect(&server, &QTcpServer::newConnection, [&] { ++requests; });
  const std::string markup =
      "<img src=\"http://127.0.0.1:" + std::to_string(server.serverPort()) + "/x\">";
  // The same markup serves as first name and as the start of the address, so both texts the
  // service returns carry it.
  const std::string email = markup + "@example.test";
  UiScene scene(Options("AccountEntry.qml", nullptr, markup, email));
  ASSERT_TRUE(scene.ready());
  ASSERT_TRUE(SignIn(scene, email));
  ASSERT_TRUE(OpenDialog(scene));
  // The label must hold the address character for character, tags included.
  EXPECT_EQ(scene.Read("accountEmail", "text").toString().toStdString(), email);
  EXPECT_THAT(scene.SettledLayoutFaults(), ::testing::IsEmpty());
  // A few frames for an image that would load.
  scene.Grab();
  // This wait is meant to run out: it returns false only after 300 ms without a connection, which
  // is also what the test costs each time.
  EXPECT_FALSE(scene.WaitUntil([&] { return requests > 0; }, std::chrono::milliseconds(300)));
  ASSERT_TRUE(scene.Click("accountDialogClose"));
  ASSERT_TRUE(scene.WaitUntil([&] { return scene.item()->property("done").toInt() == 1; }));
}

TEST(SubscriptionPanel, ShowsEachStatusAndItsFacts) {
  // `access` is what the service says, `access_text` what the panel shows. They differ for an
  // unknown status: has_access is true there, yet the panel reads "Indisponible" instead of
  // "Autorisé". Late payment keeps its access.
  struct Case {
    const char* status;
    const char* badge;
    bool access;
    const char* access_text;
  };
  const Case cases[] = {
      {"inactive", "Inactif", false, "Non autorisé"},
      {"active", "Actif", true, "Autorisé"},
      {"past_due", "Paiement en retard", true, "Autorisé"},
      {"expired", "Expiré", false, "Non autorisé"},
      {"canceled", "Annulé", false, "Non autorisé"},
      {"withdrawn", "Rétracté", false, "Non autorisé"},
      {"something_new", "Statut indisponible", true, "Indisponible"},
  };
  for (const Case& c : cases) {
    UiScene scene(Options("Panel.qml", {{"status", c.status},
                                        {"has_access", c.access},
                                        {"renews_automatically", true},
                                        {"cancel_at_period_end", false}}));
    ASSERT_TRUE(scene.ready()) << c.status;
    ASSERT_TRUE(SignIn(scene)) << c.status;
    // This fixture is the panel alone, with no dialog to ask for the subscription, so the test
    // loads it.
    RunTask(scene.controller().RefreshSubscription());
    ASSERT_TRUE(scene.WaitUntil([&] { return Shown(scene, "account-subscription-status"); }))
        << c.status;
    EXPECT_EQ(scene.Read("account-subscription-status-label", "text").toString(), c.badge);
    EXPECT_EQ(scene.Read("account-subscription-access-value", "text").toString(), c.access_text)
        << c.status;
    // No expiry from the service: "Indisponible"; a fact reads "label : value".
    EXPECT_EQ(scene.Read("account-subscription-expiry", "spoken").toString(),
              "Expiration : Indisponible");
  }
}

// The subscription both renews automatically and is cancelled at the period's end; the
// cancellation must win in the renewal text, and the next charge disappears.
TEST(SubscriptionPanel, CancellationAtPeriodEndHidesTheNextCharge) {
  UiScene scene(Options("Panel.qml", {{"status", "active"},
                                      {"has_access", true},
                                      {"renews_automatically", true},
                                      {"cancel_at_period_end", true}}));
  ASSERT_TRUE(scene.ready());
  ASSERT_TRUE(SignIn(scene));
  RunTask(scene.controller().RefreshSubscription());
  ASSERT_TRUE(scene.WaitUntil([&] { return Shown(scene, "account-subscription-status"); }));
  EXPECT_EQ(scene.Read("account-subscription-renewal-value", "text").toString(),
            "Annulé à la fin de la période");
  EXPECT_FALSE(scene.Read("account-subscription-next-charge", "visible").toBool());
}

TEST(SubscriptionPanel, BadgeAndFactsShareLinesFrom360TimesTheTextScale) {
  struct Case {
    double scale;
    int width;
    bool wide;
  };
  // One pixel on each side of the limit. At scale 1 it is 360; at scale 2 it is 720, so 719 wide
  // is still narrow, being 359.5 once divided by the scale.
  for (const Case& c :
       {Case{1, 359, false}, Case{1, 360, true}, Case{2, 719, false}, Case{2, 720, true}}) {
    UiSceneOptions options = Options("Panel.qml");
    options.text_scale = c.scale;
    UiScene scene(options);
    ASSERT_TRUE(scene.ready());
    scene.item()->setProperty("panelWidth", c.width);
    ASSERT_TRUE(SignIn(scene));
    RunTask(scene.controller().RefreshSubscription());
    ASSERT_TRUE(scene.WaitUntil([&] { return Shown(scene, "account-subscription-status"); }));
    // The positions read below mean nothing until the column has placed its parts, so visibility
    // alone is not enough.
    ASSERT_TRUE(Settled(scene));
    EXPECT_EQ(scene.Read("panel", "wide").toBool(), c.wide) << c.width << " at " << c.scale;

    const double badge_y = scene.FindItem("account-subscription-status")->y();
    // In the wide form the badge shares the title's line and may sit up to 12 lower to align with
    // it; beyond 12 it has moved to a line below.
    EXPECT_EQ(badge_y > 12, !c.wide) << c.width;
    const double expiry_y = scene.FindItem("account-subscription-expiry")->y();
    // The expiry is on the first line of the facts, at y 0, only when they share lines; in the
    // narrow form it is stacked under another fact.
    EXPECT_EQ(expiry_y > 0, !c.wide) << c.width;
  }
}

// Nobody signs in and nothing is loaded here, so the panel stays in its first state throughout.
TEST(SubscriptionPanel, WithoutASubscriptionItOffersARetryOnlyForTheCurrentAccount) {
  UiScene scene(Options("Panel.qml"));
  ASSERT_TRUE(scene.ready());
  // Before any load: unknown, with a retry.
  EXPECT_EQ(scene.Read("account-subscription-notice-text", "text").toString(),
            "Les informations d’abonnement sont indisponibles.");
  EXPECT_TRUE(Shown(scene, "account-subscription-retry"));
  EXPECT_EQ(ButtonGlyph(scene, "account-subscription-retry"), "refresh");
  // Another account's dialog: no retry.
  scene.item()->setProperty("currentAccount", false);
  // Read without waiting: the binding on `currentAccount` is evaluated again as soon as the
  // property is set.
  EXPECT_FALSE(scene.Read("account-subscription-retry", "visible").toBool());
}

// After a failed load the retry brings the hourglass in place of the failure and its button, and
// assistive technology hears each state of the panel.
TEST(SubscriptionPanel, ARetryAfterAFailureShowsTheHourglassAndIsAnnounced) {
  UiScene scene(Options("Panel.qml"));
  ASSERT_TRUE(scene.ready());
  ASSERT_TRUE(SignIn(scene));
  account_service::RouteFaults& faults = scene.service().service().Faults();
  // The service answers this load with a 503 instead of doing the work. It serves the first load
  // only: the retry further down gets a subscription.
  faults.Add("GET", "/v1/billing/subscription",
             {.status = 503, .body = "{}", .instead_of_operation = true});
  RunTask(scene.controller().RefreshSubscription());
  // Makes sure there is a failure text, so that the comparison below is not between two empty
  // strings.
  ASSERT_FALSE(scene.controller().subscriptionMessageText().isEmpty());
  ASSERT_TRUE(scene.WaitUntil([&] { return Shown(scene, "account-subscription-retry"); }));
  EXPECT_EQ(scene.Read("account-subscription-notice-text", "text").toString(),
            scene.controller().subscriptionMessageText());

  // Created after the failure and before the click, so it records only what the retry announces.
  AccessibilityRecorder recorder;
  // The answer is held back 1.5 seconds, which leaves time to read the loading text and the hidden
  // button before the subscription arrives.
  faults.Add("GET", "/v1/billing/subscription",
             {.delay_before_headers = std::chrono::milliseconds(1500)});
  ASSERT_TRUE(scene.Click("account-subscription-retry"));
  ASSERT_TRUE(scene.WaitUntil([&] { return scene.controller().isLoadingSubscription(); }));
  EXPECT_EQ(scene.Read("account-subscription-notice-text", "text").toString(),
            "Chargement de l’abonnement…");
  EXPECT_FALSE(scene.Read("account-subscription-retry", "visible").toBool());
  ASSERT_TRUE(scene.WaitUntil([&] { return Shown(scene, "account-subscription-status"); }));
  QObject* panel = scene.Find("panel");
  EXPECT_EQ(AccessibilityRecorder::Role(panel), QAccessible::AlertMessage);
  const std::vector<QString> announced = recorder.NamesAnnounced(panel);
  EXPECT_NE(std::find(announced.begin(), announced.end(), "Chargement de l’abonnement…"),
            announced.end());
  // The loading text may come anywhere in the list, but the last thing heard must be the final
  // state.
  EXPECT_EQ(announced.back(), "Abonnement, Actif");
}

// The account dialog in each theme and language: nothing overflows, overlaps or leaves the window;
// in Arabic the dialog's parts start on the mirrored side.
TEST(AccountDialog, LaysOutCleanlyInEachLanguageAndTheme) {
  const struct {
    AppLanguage language;
    const char* code;
  } languages[] = {
      {AppLanguage::kFrench, "fr"}, {AppLanguage::kEnglish, "en"}, {AppLanguage::kArabic, "ar"}};
  for (ThemeMode theme : {ThemeMode::kLight, ThemeMode::kDark}) {
    // Kept per theme, so the Arabic window is compared with a French one of the same theme. French
    // must stay first in `languages`, or there is nothing to compare with.
    std::unique_ptr<UiScene> french;
    for (const auto& language : languages) {
      UiSceneOptions options = Options("AccountEntry.qml");
      options.language = language.language;
      options.theme = theme;
      auto scene = std::make_unique<UiScene>(options);
      ASSERT_TRUE(scene->ready());
      ASSERT_TRUE(SignIn(*scene));
      ASSERT_TRUE(OpenDialog(*scene)) << language.code;
      ASSERT_TRUE(Settled(*scene));
      const std::vector<std::string> faults = LayoutAudit().Faults(scene->window());
      EXPECT_TRUE(faults.empty()) << language.code << ": " << ::testing::PrintToString(faults);
      scene->Shoot(QStringLiteral("kivovpn_account_dialog_%1_%2.png")
                       .arg(theme == ThemeMode::kDark ? "dark" : "light", language.code));
      if (language.language == AppLanguage::kFrench) {
        // Moved out of the loop so that its window outlives this pass; the Arabic pass measures
        // it. English is only audited, not compared.
        french = std::move(scene);
        continue;
      }
      if (language.language == AppLanguage::kArabic) {
        // The start-aligned items, mirrored. The close button sits at the end: its start edge
        // moves with its label's width, which differs between French and Arabic.
        EXPECT_THAT(
            LayoutAudit::MirroringFaults(
                french->window(), scene->window(),
                {"accountSignOut", "accountManageSubscription", "account-subscription-access",
                 "account-subscription-status", "account-subscription-title"}),
            ::testing::IsEmpty());
      }
    }
  }
}

}  // namespace
}  // namespace kivovpn::app::testing
