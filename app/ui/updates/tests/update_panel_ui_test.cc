// The update panel on the real controller, the desktop client's scripted update end and the local
// account service's manifest, in the settings page's "updates" category and in the updates
// dialog: each status the controller reaches, manual installation, the unavailable installation,
// the failure's lines, the install question, the refused install, and the shots through the
// layout audit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QHostAddress>
#include <QString>
#include <QTcpServer>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/runtime/testing/loop_turns.h"
#include "app/ui/module/brand_config_view.h"
#include "app/ui/testing/accessibility_recorder.h"
#include "app/ui/testing/every_look.h"
#include "app/ui/testing/layout_audit.h"
#include "app/ui/testing/ui_scene.h"
#include "tools/account-service/account_state.h"

namespace kivovpn::app::testing {
namespace {

using codec::TypedValue;
using codec::TypedValueMap;
using ::testing::IsEmpty;

// The service offers `version` of both packages for x64; the installer at `installer_path`.
void Offer(account_service::AccountState& state, const std::string& version,
           const std::string& installer_path = "/updates/packages/kivovpn.exe",
           const std::string& notes = "Corrections.",
           std::optional<int64_t> min_windows_build = std::nullopt) {
  // Both packages get the same version and notes. `installer_path` reaches the installer's
  // manifest only; the portable one stays on the zip.
  for (const char* package : {"installer", "portable"}) {
    const std::string path =
        std::string_view(package) == "portable" ? "/updates/packages/kivovpn.zip" : installer_path;
    account_service::Json manifest{{"version", version},
                                   {"download_url", "https://127.0.0.1:1" + path},
                                   {"sha256", std::string(64, 'a')},
                                   {"release_notes", notes}};
    // Without a minimum the key is left out of the manifest, not written as null.
    if (min_windows_build) manifest["min_windows_build"] = *min_windows_build;
    state.Updates().Set(
        {.arch = "x64", .package = package, .manifest = manifest, .cache_control = "no-cache"});
  }
}

// The desktop client's environment answer with `mode` and `arch`.
ScriptedAnswer Environment(const char* mode, const char* arch = "x64") {
  return ScriptedAnswer::Value(TypedValueMap{{"version", "1.0.17"},
                                             {"windows_build", int32_t{22631}},
                                             {"arch", arch},
                                             {"installation_mode", mode}});
}

// `options` comes by value: a test fills in its language, theme or desktop hook, and the shared
// settings go on top. An `accounts` hook passed in is overwritten, so tests with an offer of their
// own call Options("") and assign the hook afterwards. An empty version offers nothing.
UiSceneOptions Options(std::string version, UiSceneOptions options = {}) {
  options.signed_in = true;
  options.reduced_motion = true;
  // Captures `version` by copy, because the hook runs after this function has returned.
  options.accounts = [version](account_service::AccountState& state) {
    if (!version.empty()) Offer(state, version);
  };
  return options;
}

// Exactly one item must carry the name: none, or two, reads as not visible. Waiting for !Visible
// therefore ends whether the item is hidden or gone.
bool Visible(UiScene& scene, std::string_view name) {
  const std::vector<QObject*> found = scene.FindAll(name);
  return found.size() == 1 && scene.Read(name, "visible").toBool();
}

// Unlike Visible, this does not check that exactly one item carries the name.
bool Enabled(UiScene& scene, std::string_view name) { return scene.Read(name, "enabled").toBool(); }

QString Text(UiScene& scene, std::string_view name) { return scene.Read(name, "text").toString(); }

// The settings page's "updates" category, once its panel shows.
::testing::AssertionResult OpenUpdates(UiScene& scene) {
  // The page and the panel come up some time after the call or click that asks for them, so each
  // is waited for before the next step uses it.
  scene.controller().SelectSection(AppSection::kSettings);
  if (!scene.WaitUntil([&] { return Visible(scene, "settings-category-updates"); })) {
    return ::testing::AssertionFailure() << "no settings page";
  }
  // A failed click is returned as it is, so the test prints the click's own message.
  if (auto clicked = scene.Click("settings-category-updates"); !clicked) return clicked;
  if (!scene.WaitUntil([&] { return Visible(scene, "updatePanel"); })) {
    return ::testing::AssertionFailure() << "no update panel";
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult StatusIs(UiScene& scene, const char* text) {
  // Waits for the text, so it can follow a click directly. The whole text must match, not a part
  // of it. On a timeout the text is read again, and the message gives what the line says by then.
  if (scene.WaitUntil([&] { return Text(scene, "updateStatusText") == QString::fromUtf8(text); })) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure()
         << "status " << Text(scene, "updateStatusText").toStdString() << ", not " << text;
}

// Which of the four buttons show, in their order.
std::string ShownButtons(UiScene& scene) {
  // The names are joined by spaces, as in "updateCheck updateDownload", and nothing shown gives an
  // empty string. One comparison thus checks both the buttons that show and those that must not.
  std::string shown;
  for (const char* name : {"updateCheck", "updateWebsite", "updateDownload", "updateInstall"}) {
    // The row around the buttons must be visible too, or none of them counts.
    if (Visible(scene, name) && scene.Read("updateButtons", "visible").toBool()) {
      shown += std::string(shown.empty() ? "" : " ") + name;
    }
  }
  return shown;
}

// Takes one scene through no update, checking, available, downloading and ready. The passing
// states are held open by replies that come only when the test lets them go.
TEST(UpdatePanel, NoUpdateThenAnOfferDownloadedToReady) {
  // The service's release is the one running.
  UiScene scene(Options("1.0.17"));
  ASSERT_TRUE(scene.ready());
  ASSERT_TRUE(OpenUpdates(scene));
  EXPECT_TRUE(StatusIs(scene, "Aucune mise à jour disponible."));
  EXPECT_EQ(Text(scene, "updateCurrentVersion"), "Version actuelle : 1.0.17");
  EXPECT_EQ(scene.Read("updateStatusIcon", "name").toString(), "check_circle");
  EXPECT_EQ(ShownButtons(scene), "updateCheck");
  // A known release is not offered while there is nothing newer.
  EXPECT_FALSE(scene.Read("updateAvailableVersion", "visible").toBool());
  EXPECT_FALSE(Visible(scene, "updateErrorBox"));

  // Checking: the service holds the manifest's reply.
  Offer(scene.service().service().State(), "99.0.0");
  // The hold must be in place before the click; otherwise the reply could arrive before the
  // checking state has been read.
  scene.service().service().Faults().Add("GET", "/v1/updates/windows/latest",
                                         {.held_until_released = true});
  ASSERT_TRUE(scene.Click("updateCheck"));
  EXPECT_TRUE(StatusIs(scene, "Recherche de mises à jour…"));
  EXPECT_EQ(scene.Read("updateStatusIcon", "name").toString(), "search");
  EXPECT_TRUE(Visible(scene, "updateProgress"));
  EXPECT_FALSE(Enabled(scene, "updateCheck"));
  // The status text alone does not prove that the request has reached the service, so the test
  // waits for a held reply before it releases one.
  ASSERT_TRUE(scene.WaitUntil([&] { return scene.service().service().HeldReplies() == 1; }));
  scene.service().service().ReleaseHeld();

  // Available, with its notes.
  EXPECT_TRUE(StatusIs(scene, "Une nouvelle version est disponible."));
  EXPECT_EQ(Text(scene, "updateAvailableVersion"), "Version disponible : 99.0.0");
  EXPECT_EQ(Text(scene, "updateReleaseNotes"), "Corrections.");
  EXPECT_EQ(ShownButtons(scene), "updateCheck updateDownload");
  EXPECT_FALSE(Visible(scene, "updateProgress"));

  // Downloading, held at the desktop client.
  scene.rig().update.Script("prepareUpdate", ScriptedAnswer::Late());
  ASSERT_TRUE(scene.Click("updateDownload"));
  EXPECT_TRUE(StatusIs(scene, "Téléchargement et vérification…"));
  EXPECT_FALSE(Enabled(scene, "updateCheck"));
  // The result of TakeHeld is used without a check, so the call must already be held by then.
  ASSERT_TRUE(scene.WaitUntil([&] { return scene.rig().update.HeldCount() == 1; }));
  scene.rig().update.TakeHeld("prepareUpdate")->Success(TypedValue("update-token-1"));

  EXPECT_TRUE(StatusIs(scene, "La mise à jour est prête."));
  EXPECT_EQ(ShownButtons(scene), "updateCheck updateInstall");
  EXPECT_TRUE(Enabled(scene, "updateInstall"));
  // This line belongs to a busy controller, as ARefusedInstallIsSaidOnceAndTheButtonIsDisabled
  // shows; nothing is running here.
  EXPECT_FALSE(Visible(scene, "updateFinishVpnLine"));
}

// The question is first declined, then accepted. The order matters: the check that installUpdate
// was not called can only hold before the accepted install.
TEST(UpdatePanel, InstallNowAsksThenInstallsAndAsksTheWindowToQuit) {
  UiScene scene(Options("99.0.0"));
  ASSERT_TRUE(scene.ready());
  // Prepares the update through the controller before the page opens, so the panel has to show the
  // ready state from what the controller already holds.
  RunTask(scene.controller().updates().PrepareUpdate());
  ASSERT_TRUE(OpenUpdates(scene));
  ASSERT_TRUE(StatusIs(scene, "La mise à jour est prête."));

  // "Plus tard" installs nothing.
  ASSERT_TRUE(scene.Click("updateInstall"));
  ASSERT_TRUE(scene.WaitUntil([&] { return Visible(scene, "updateInstallDialog"); }));
  EXPECT_EQ(Text(scene, "updateInstallDialogText"),
            "Le VPN sera déconnecté et KivoVPN se fermera pendant l’installation. Vos préférences "
            "seront conservées.");
  ASSERT_TRUE(scene.Click("updateInstallLater"));
  // The dialog has to be gone before the calls are read, and before updateInstall is clicked a
  // second time.
  ASSERT_TRUE(scene.WaitUntil([&] { return !Visible(scene, "updateInstallDialog"); }));
  EXPECT_TRUE(scene.rig().update.ArgumentsOf("installUpdate").empty());

  // "Installer maintenant": installing while the desktop client holds it, then launched.
  scene.rig().update.Script("installUpdate", ScriptedAnswer::Late());
  ASSERT_TRUE(scene.Click("updateInstall"));
  ASSERT_TRUE(scene.WaitUntil([&] { return Visible(scene, "updateInstallDialog"); }));
  ASSERT_TRUE(scene.Click("updateInstallConfirm"));
  EXPECT_TRUE(StatusIs(scene, "Préparation de l’installation…"));
  EXPECT_FALSE(Enabled(scene, "updateCheck"));
  ASSERT_TRUE(scene.WaitUntil([&] { return scene.rig().update.HeldCount() == 1; }));
  scene.rig().update.TakeHeld("installUpdate")->Success(std::nullopt);

  EXPECT_TRUE(StatusIs(scene, "L’installateur est ouvert. Fermez KivoVPN pour continuer."));
  // The quit request may come after the status text has changed, so it is waited for separately.
  EXPECT_TRUE(scene.WaitUntil([&] { return !scene.rig().window.ArgumentsOf("quit").empty(); }));
  // With the installer open the install button is gone and the check is shown but disabled, so
  // neither can be started again from these buttons.
  EXPECT_EQ(ShownButtons(scene), "updateCheck");
  EXPECT_FALSE(Enabled(scene, "updateCheck"));
}

// A confirmation that comes after its panel has gone must not reach the desktop client, and the
// prepared update must stay ready.
TEST(UpdatePanel, AQuestionAnsweredAfterThePanelWentInstallsNothing) {
  UiScene scene(Options("99.0.0"));
  ASSERT_TRUE(scene.ready());
  RunTask(scene.controller().updates().PrepareUpdate());
  ASSERT_TRUE(OpenUpdates(scene));
  ASSERT_TRUE(StatusIs(scene, "La mise à jour est prête."));
  ASSERT_TRUE(scene.Click("updateInstall"));
  ASSERT_TRUE(scene.WaitUntil([&] { return Visible(scene, "updateInstallDialog"); }));

  // The page goes (another section), the question stays on the overlay until answered.
  scene.controller().SelectSection(AppSection::kConnection);
  ASSERT_TRUE(scene.WaitUntil([&] { return scene.FindAll("updatePanel").empty(); }));
  // The dialog may also have closed along with the page. Both outcomes are accepted, and the
  // confirmation is clicked only if it is still there.
  if (!scene.FindAll("updateInstallDialog").empty()) {
    ASSERT_TRUE(scene.Click("updateInstallConfirm"));
  }
  // The condition is never true, so this waits out the 200 ms and gives a wrong installUpdate call
  // time to show up before its absence is checked.
  scene.WaitUntil([] { return false; }, std::chrono::milliseconds(200));
  EXPECT_TRUE(scene.rig().update.ArgumentsOf("installUpdate").empty());
  EXPECT_EQ(scene.controller().updates().status(), WindowsUpdateStatus::kReady);
}

TEST(UpdatePanel, AFailureGivesItsSentenceAndLinesAndTheDownloadAgain) {
  UiScene scene(Options("99.0.0"));
  ASSERT_TRUE(scene.ready());
  // The details become the lines under the error code: the stage is put into words with its code
  // in brackets, 1223 stays decimal, and the trust status -1 appears as 0xFFFFFFFF, the same 32
  // bits read as unsigned.
  scene.rig().update.Script(
      "prepareUpdate",
      ScriptedAnswer::Error("update_hash_mismatch", "hash",
                            TypedValue(TypedValueMap{{"stage", "package_hash"},
                                                     {"windows_error", int32_t{1223}},
                                                     {"trust_status", int32_t{-1}}})));
  // The failure happens before the panel exists, so the panel must build its text from the
  // controller's state, not from a change it has witnessed.
  RunTask(scene.controller().updates().PrepareUpdate());
  ASSERT_TRUE(OpenUpdates(scene));
  EXPECT_TRUE(StatusIs(scene, "Échec de la mise à jour"));
  EXPECT_EQ(scene.Read("updateStatusIcon", "name").toString(), "error");
  ASSERT_TRUE(Visible(scene, "updateErrorBox"));
  EXPECT_EQ(Text(scene, "updateErrorText"), "Le SHA-256 du fichier reçu diffère de celui annoncé.");
  EXPECT_EQ(Text(scene, "updateDiagnostics"),
            "Code d’erreur : update_hash_mismatch\n"
            "Étape : Vérification du fichier (package_hash)\n"
            "Code Windows : 1223\n"
            "Code de confiance : 0xFFFFFFFF");
  // The release is still known: the download is offered again.
  EXPECT_EQ(ShownButtons(scene), "updateCheck updateDownload");

  // In English the lines' words follow, the codes stay.
  RunTask(scene.controller().SetLanguage(AppLanguage::kEnglish));
  // The panel stays open while the language changes, so its text has to be rebuilt in place; the
  // wait allows for that.
  EXPECT_TRUE(scene.WaitUntil([&] {
    return Text(scene, "updateDiagnostics") ==
           "Error code : update_hash_mismatch\n"
           "Step : File verification (package_hash)\n"
           "Windows code: 1223\n"
           "Trust code: 0xFFFFFFFF";
  })) << Text(scene, "updateDiagnostics").toStdString();
}

// Checks that a failure is announced to assistive technology from both places: the status line
// with its short text, the box with its sentence.
TEST(UpdatePanel, TheStatusLineAndTheErrorBoxAreLiveRegions) {
  UiScene scene(Options("99.0.0"));
  ASSERT_TRUE(scene.ready());
  ASSERT_TRUE(OpenUpdates(scene));
  ASSERT_TRUE(StatusIs(scene, "Une nouvelle version est disponible."));
  scene.rig().update.Script("prepareUpdate",
                            ScriptedAnswer::Error("update_download_failed", "download"));
  // Created once the offer has settled and before the click, so it is listening when the failure
  // arrives.
  AccessibilityRecorder recorder;
  ASSERT_TRUE(scene.Click("updateDownload"));
  ASSERT_TRUE(scene.WaitUntil([&] { return Visible(scene, "updateErrorBox"); }));
  EXPECT_EQ(AccessibilityRecorder::Role(scene.Find("updateStatusText")), QAccessible::AlertMessage);
  EXPECT_EQ(AccessibilityRecorder::Role(scene.Find("updateErrorBox")), QAccessible::AlertMessage);
  // Contains, not equality: the status line also passes through other texts on its way to the
  // failure.
  EXPECT_THAT(recorder.NamesAnnounced(scene.Find("updateStatusText")),
              ::testing::Contains(QString("Échec de la mise à jour")));
  EXPECT_THAT(recorder.NamesAnnounced(scene.Find("updateErrorBox")),
              ::testing::Contains(QString("Le téléchargement de la mise à jour a échoué.")));
}

// The .msi path is the one difference from the default offer, and it turns the download into a
// visit to the web site.
TEST(UpdatePanel, ManualInstallationOffersTheWebSiteAndNoErrorBox) {
  UiSceneOptions options = Options("");
  options.accounts = [](account_service::AccountState& state) {
    Offer(state, "99.0.0", "/updates/packages/kivovpn.msi");
  };
  UiScene scene(options);
  ASSERT_TRUE(scene.ready());
  ui::BrandConfigView brand(BrandConfig(BrandHosts{"app.kivo.test", "www.kivo.test"}));
  // Provided to the scene's own engine before the page opens, so the panel can find it when it is
  // created.
  ui::BrandConfigView::Provide(*qmlEngine(scene.item()), brand);
  ASSERT_TRUE(OpenUpdates(scene));
  EXPECT_TRUE(StatusIs(scene, "Une nouvelle version est disponible."));
  EXPECT_EQ(scene.Read("updateStatusIcon", "name").toString(), "info");
  EXPECT_TRUE(Visible(scene, "updateManualLine"));
  EXPECT_FALSE(Visible(scene, "updateErrorBox"));
  EXPECT_EQ(ShownButtons(scene), "updateCheck updateWebsite");

  ASSERT_TRUE(scene.Click("updateWebsite"));
  ASSERT_TRUE(scene.WaitUntil([&] { return !scene.url_launcher().addresses().empty(); }));
  // Only the language part of the address is checked: the scene is in French, as the texts above
  // show.
  EXPECT_THAT(scene.url_launcher().addresses().back(), ::testing::HasSubstr("/fr"));
}

// Each case has its own block, so the first scene is destroyed before the second is built.
TEST(UpdatePanel, AnUnsupportedComputerAndAnUnknownInstallation) {
  {
    // The release needs a newer Windows than this one.
    UiSceneOptions options = Options("");
    options.accounts = [](account_service::AccountState& state) {
      Offer(state, "99.0.0", "/updates/packages/kivovpn.exe", "Corrections.", 99999);
    };
    UiScene scene(options);
    ASSERT_TRUE(scene.ready());
    ASSERT_TRUE(OpenUpdates(scene));
    EXPECT_TRUE(StatusIs(scene, "Cette mise à jour n’est pas compatible avec cet ordinateur."));
    EXPECT_EQ(Text(scene, "updateErrorText"),
              "Cette mise à jour n’est pas compatible avec cet ordinateur.");
    // This failure shows no stage or system codes, so the error code is the only line.
    EXPECT_EQ(Text(scene, "updateDiagnostics"), "Code d’erreur : update_unsupported");
    EXPECT_EQ(ShownButtons(scene), "updateCheck");
  }
  {
    // The scene builds the rig itself, so the answer is scripted through the `desktop` hook in its
    // options.
    UiScene scene(Options("99.0.0", {.desktop = [](HealthyDesktop&, ControllerTestRig& rig) {
                            rig.update.Script("getEnvironment", Environment("unavailable"));
                          }}));
    ASSERT_TRUE(scene.ready());
    ASSERT_TRUE(OpenUpdates(scene));
    EXPECT_TRUE(Visible(scene, "updateUnavailableLine"));
    EXPECT_EQ(Text(scene, "updateUnavailableLine"),
              "Le type d’installation ne peut pas être vérifié. Le téléchargement et "
              "l’installation des mises à jour sont désactivés.");
    // Version 99.0.0 is on offer here, so the missing buttons come from the installation mode and
    // not from a lack of updates.
    EXPECT_FALSE(Visible(scene, "updateDownload"));
    EXPECT_FALSE(Visible(scene, "updateInstall"));
  }
}

// While the controller is busy the panel explains the wait with a line; once an install has been
// refused, the error box takes that line's place.
TEST(UpdatePanel, ARefusedInstallIsSaidOnceAndTheButtonIsDisabled) {
  UiScene scene(Options("99.0.0"));
  ASSERT_TRUE(scene.ready());
  RunTask(scene.controller().updates().PrepareUpdate());
  ASSERT_TRUE(OpenUpdates(scene));
  ASSERT_TRUE(StatusIs(scene, "La mise à jour est prête."));

  // A preference save held by the store keeps the controller busy.
  scene.rig().store.Script("write", ScriptedAnswer::Late());
  // The save starts at this call and stays unfinished while the store holds its write. The task is
  // kept so that it can be run to its end below.
  QCoro::Task<> save = scene.controller().SetTheme(ThemeMode::kDark);
  ASSERT_TRUE(scene.WaitUntil([&] { return scene.controller().IsBusy(); }));
  ASSERT_TRUE(scene.WaitUntil([&] { return !Enabled(scene, "updateInstall"); }));
  EXPECT_TRUE(Visible(scene, "updateFinishVpnLine"));

  // Asked anyway, the controller refuses: its message shows in the error box, the line goes.
  RunTask(scene.controller().InstallPreparedUpdate());
  ASSERT_TRUE(scene.WaitUntil([&] { return Visible(scene, "updateErrorBox"); }));
  EXPECT_EQ(Text(scene, "updateErrorText"),
            "Terminez l’opération VPN en cours avant de mettre à jour.");
  EXPECT_FALSE(Visible(scene, "updateDiagnostics"));
  EXPECT_FALSE(Visible(scene, "updateFinishVpnLine"));

  // Later writes are set to succeed at once before the held ones are answered. The other way
  // round, a write started by a freed save could be held with nothing left to answer it.
  scene.rig().store.Script("write", ScriptedAnswer::Value(nullptr));
  while (auto held = scene.rig().store.TakeHeld("write")) held->Success(std::nullopt);
  // Finishes the save while the scene it works on still exists.
  RunTask(std::move(save));
}

// Notes that hold an image tag must appear as typed. A real local server is the image's address,
// so a load attempt would show up as a connection.
TEST(UpdatePanel, ReleaseNotesStayTextAndAskNothingOfTheirAddresses) {
  QTcpServer server;
  // With no port given, Qt picks a free one, which is read back for the markup below.
  ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
  int requests = 0;
  // Counts connections, so an attempt is noticed even though the server never replies.
  QObject::connect(&server, &QTcpServer::newConnection, [&] { ++requests; });
  const std::string markup =
      "<img src=\"http://127.0.0.1:" + std::to_string(server.serverPort()) + "/\">";
  UiSceneOptions options = Options("");
  options.accounts = [markup](account_service::AccountState& state) {
    Offer(state, "99.0.0", "/updates/packages/kivovpn.exe", markup);
  };
  UiScene scene(options);
  ASSERT_TRUE(scene.ready());
  ASSERT_TRUE(OpenUpdates(scene));
  // The text must equal the markup, tags included.
  ASSERT_TRUE(
      scene.WaitUntil([&] { return Text(scene, "updateReleaseNotes").toStdString() == markup; }));
  EXPECT_EQ(scene.Read("updateReleaseNotes", "textFormat").toInt(), 0);  // plain text
  scene.Grab();
  // Passing means that the full 300 ms run out; a single connection ends the wait early and fails
  // the test.
  EXPECT_FALSE(scene.WaitUntil([&] { return requests > 0; }, std::chrono::milliseconds(300)));
}

TEST(UpdatePanel, LongReleaseNotesScrollInsideTheirBox) {
  std::string notes;
  // Forty lines cannot fit the box: at its limit of 160 each would have 4 pixels.
  for (int i = 1; i <= 40; ++i) notes += "Correction " + std::to_string(i) + ".\n";
  UiSceneOptions options = Options("");
  options.accounts = [notes](account_service::AccountState& state) {
    Offer(state, "99.0.0", "/updates/packages/kivovpn.exe", notes);
  };
  UiScene scene(options);
  ASSERT_TRUE(scene.ready());
  ASSERT_TRUE(OpenUpdates(scene));
  ASSERT_TRUE(scene.WaitUntil([&] { return Visible(scene, "updateReleaseNotesBox"); }));
  EXPECT_LE(scene.Read("updateReleaseNotesBox", "height").toDouble(), 160);
  // Content taller than the view shows that the notes keep their full length and are reached by
  // scrolling.
  EXPECT_GT(scene.Read("updateReleaseNotesScroll", "contentHeight").toDouble(),
            scene.Read("updateReleaseNotesScroll", "height").toDouble());
}

// The panel's states in each look, in the settings page and in the 500-wide dialog, audited.
TEST(UpdatePanel, ShotsAreCleanInEveryLook) {
  // Each look gets a scene of its own, and the look's name on the assertions tells which one
  // failed. The layout is audited before each shot.
  for (const UiLook& c : kEveryLook) {
    const QString look = QString::fromLatin1(c.name);
    UiScene scene(Options("99.0.0", {.language = c.language, .theme = c.theme}));
    ASSERT_TRUE(scene.ready()) << c.name;
    ASSERT_TRUE(OpenUpdates(scene)) << c.name;
    ASSERT_TRUE(scene.WaitUntil([&] { return Visible(scene, "updateDownload"); })) << c.name;
    EXPECT_THAT(scene.SettledLayoutFaults(), IsEmpty()) << c.name;
    scene.Shoot(QStringLiteral("kivovpn_update_available_%1.png").arg(look));

    // Scripted between clicks, so the same download button first fails and later succeeds. The
    // second click is possible because a failure leaves the download on offer.
    scene.rig().update.Script(
        "prepareUpdate",
        ScriptedAnswer::Error(
            "update_hash_mismatch", "hash",
            TypedValue(TypedValueMap{{"stage", "package_hash"}, {"trust_status", int32_t{1}}})));
    ASSERT_TRUE(scene.Click("updateDownload")) << c.name;
    ASSERT_TRUE(scene.WaitUntil([&] { return Visible(scene, "updateErrorBox"); })) << c.name;
    EXPECT_THAT(scene.SettledLayoutFaults(), IsEmpty()) << c.name;
    scene.Shoot(QStringLiteral("kivovpn_update_error_%1.png").arg(look));

    scene.rig().update.Script("prepareUpdate", ScriptedAnswer::Value("update-token-1"));
    ASSERT_TRUE(scene.Click("updateDownload")) << c.name;
    ASSERT_TRUE(scene.WaitUntil([&] { return Visible(scene, "updateInstall"); })) << c.name;
    EXPECT_THAT(scene.SettledLayoutFaults(), IsEmpty()) << c.name;
    scene.Shoot(QStringLiteral("kivovpn_update_ready_%1.png").arg(look));

    // The same panel in the updates dialog.
    scene.controller().SelectSection(AppSection::kConnection);
    // The page's panel must be gone before the dialog opens its own: Visible accepts exactly one
    // match, so two panels would read as none.
    ASSERT_TRUE(scene.WaitUntil([&] { return scene.FindAll("updatePanel").empty(); })) << c.name;
    // Called by name at run time, so renaming the function in QML breaks this line only when the
    // test runs.
    ASSERT_TRUE(QMetaObject::invokeMethod(scene.FindItem("home"), "showUpdatesDialog")) << c.name;
    ASSERT_TRUE(scene.WaitUntil([&] { return Visible(scene, "updatePanel"); })) << c.name;
    EXPECT_THAT(scene.SettledLayoutFaults(), IsEmpty()) << c.name;
    scene.Shoot(QStringLiteral("kivovpn_update_dialog_%1.png").arg(look));
  }
}

}  // namespace
}  // namespace kivovpn::app::testing
