// The devices page and the enrollment issue card on the real controller, a healthy desktop and the
// local account service: the quota, the rows, this computer's row appearing after its first
// connection and after signing out and in, removals with their question and snack bar, the
// issue card's action for each kind, its two dialogs, service text shown literally, and the page's
// shots through the layout audit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QColor>
#include <QCoreApplication>
#include <QEvent>
#include <QHostAddress>
#include <QQuickItem>
#include <QString>
#include <QTcpServer>
#include <QTest>
#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/core/enrollment_issues.h"
#include "app/core/testing/app_controller_peer.h"
#include "app/runtime/testing/loop_turns.h"
#include "app/ui/module/brand_config_view.h"
#include "app/ui/testing/accessibility_recorder.h"
#include "app/ui/testing/layout_audit.h"
#include "app/ui/testing/every_look.h"
#include "app/ui/testing/ui_scene.h"
#include "tools/account-service/account_state.h"

namespace kivovpn::app::testing {
namespace {

using account_service::DeviceSeed;
using ::testing::IsEmpty;

// The account's one location and the seeded devices share this id, so a seeded device points at a
// location the service knows.
constexpr char kParis[] = "fr-par-1";
// Written as alpha, red, green, blue, with full alpha, because it is compared with QColor::rgba(),
// which includes the alpha byte.
constexpr QRgb kAccent = 0xFFF4C95D;

// The folder is a macro joined to "/" by literal concatenation, so it must expand to a string
// literal at build time. The file name is read as Latin-1, which suits plain ASCII names.
QUrl Fixture(const char* name) {
  return QUrl::fromLocalFile(QStringLiteral(KIVOVPN_DEVICES_FIXTURES "/") +
                             QString::fromLatin1(name));
}

// Signed in, with a location to connect to and `devices` already on the account (limit 2).
UiSceneOptions Options(std::vector<DeviceSeed> devices, UiSceneOptions options = {}) {
  // These three fields overwrite what the caller passed, while the others, such as language,
  // theme, width, text scale or component, come through unchanged. An `accounts` hook set by a
  // caller would be lost here.
  options.signed_in = true;
  options.reduced_motion = true;
  // The list is captured by copy because the hook is stored in the returned options and runs after
  // this function's parameter is gone.
  options.accounts = [devices](account_service::AccountState& state) {
    state.AddLocation({kParis, "Paris", "FR", "Paris"});
    for (const DeviceSeed& device : devices) state.AddDevice(UiScene::kSignedInEmail, device);
  };
  return options;
}

// A null name seeds a device that has none, which is a different case from a name that happens to
// equal the page's placeholder text.
DeviceSeed Device(std::string id, std::optional<std::string> name) {
  return {std::move(id), std::move(name), kParis};
}

// True for exactly one match that is visible. No match and several matches both give false, and
// the size test comes first so that the property is read only when the name is unambiguous. A
// false result therefore doesn't tell a hidden item from an absent one or a duplicated one.
bool Visible(UiScene& scene, std::string_view name) {
  const std::vector<QObject*> found = scene.FindAll(name);
  return found.size() == 1 && scene.Read(name, "visible").toBool();
}

QString Text(UiScene& scene, std::string_view name) { return scene.Read(name, "text").toString(); }

// The devices section, once its list or notice shows.
::testing::AssertionResult OpenDevices(UiScene& scene) {
  scene.controller().SelectSection(AppSection::kDevices);
  // The loading flag alone isn't enough, as the page's items may follow the controller a little
  // later. The wait ends on one of the three things the page can settle on: the quota card, the
  // signed-out notice or the unavailable notice. A caller still has to check which of them it got.
  if (!scene.WaitUntil([&] {
        return !scene.controller().isLoadingDevices() &&
               (Visible(scene, "device-quota") || Visible(scene, "devices-signed-out") ||
                Visible(scene, "devices-unavailable"));
      })) {
    return ::testing::AssertionFailure() << "the devices page did not settle";
  }
  return ::testing::AssertionSuccess();
}

// The snack bar's text once it shows.
QString SnackBar(UiScene& scene) {
  // A timeout gives an empty string, which then fails the caller's comparison. A bar still showing
  // an earlier text satisfies this wait at once, so a test that expects a second message waits for
  // the text itself instead.
  if (!scene.WaitUntil([&] { return scene.Read("snackBar", "visible").toBool(); })) return {};
  return Text(scene, "snackBar");
}

// A click on the child named `child` inside the item named `container`, for the parts several
// notices share a name for.
::testing::AssertionResult ClickInside(UiScene& scene, std::string_view container,
                                       const char* child) {
  QQuickItem* outer = scene.FindItem(container);
  if (outer == nullptr) return ::testing::AssertionFailure() << "no " << container;
  QQuickItem* target = nullptr;
  // A std::function, because the lambda has to call itself by name. The walk doesn't stop at a
  // match, so when several visible children share the name, the last one in depth-first order is
  // taken.
  std::function<void(QQuickItem*)> walk = [&](QQuickItem* item) {
    for (QQuickItem* below : item->childItems()) {
      if (below->objectName() == QLatin1String(child) && below->isVisible()) target = below;
      walk(below);
    }
  };
  walk(outer);
  // A disabled target is refused here, since a click on it would do nothing and the test would
  // fail later at a less telling place.
  if (target == nullptr || !target->isEnabled()) {
    return ::testing::AssertionFailure() << "no enabled " << child << " in " << container;
  }
  // The click goes to the window at the target's centre, as a user's would, so an item lying over
  // the target would receive it instead. Success means that the click was sent; callers wait for
  // its effect themselves.
  const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
  QTest::mouseClick(&scene.window(), Qt::LeftButton, {}, centre.toPoint());
  return ::testing::AssertionSuccess();
}

// The action button of a notice, or null when it has none on screen.
QQuickItem* NoticeAction(UiScene& scene, std::string_view notice) {
  // Null covers both a missing notice and a notice whose button is hidden, so a test that expects
  // no button first waits for the notice to be visible. Whether the button is enabled isn't looked
  // at.
  QQuickItem* outer = scene.FindItem(notice);
  if (outer == nullptr) return nullptr;
  QQuickItem* found = nullptr;
  std::function<void(QQuickItem*)> walk = [&](QQuickItem* item) {
    for (QQuickItem* below : item->childItems()) {
      if (below->objectName() == QLatin1String("noticeAction") && below->isVisible()) {
        found = below;
      }
      walk(below);
    }
  };
  walk(outer);
  return found;
}

// The dialog named `name` went. A dialog goes by deferred deletion, which a test's nested loops
// leave for the outermost one: they are run here.
bool Gone(UiScene& scene, std::string_view name,
          std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  // Stricter than a failed Visible: an item that is hidden but not yet destroyed keeps this
  // waiting. Were the old dialog still there when the next one opens, two items would share the
  // name and Visible would stay false.
  return scene.WaitUntil(
      [&] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return scene.FindAll(name).empty();
      },
      limit);
}

// Compares the method and the whole target, so "dev-1" can't match "dev-10". The log is read from
// its beginning, hence the answer covers the scene's whole life and not just the last click.
bool DeleteSent(UiScene& scene, const std::string& device_id) {
  for (const auto& entry : scene.service().service().Log().Entries()) {
    if (entry.method == "DELETE" && entry.target == "/v1/devices/" + device_id) return true;
  }
  return false;
}

// Each case gets its own scene, so neither the devices nor an overridden limit carry over to the
// next.
TEST(DevicesPage, TheQuotaCardForEachCountAndLimit) {
  struct Case {
    int devices;
    std::optional<int64_t> limit;  // set on the controller: the service never sends one below 1
    const char* count_line;
    const char* places_line;
    double fill;
    bool accent;
  };
  // The expected fill is the count divided by the limit and capped at 1: one device of 2 gives
  // 0.5, while three of 2 give 1.0 and not 1.5. A limit of 0 has no such quotient; the bar is
  // expected empty there, though the text and the accent colour still report that the limit is
  // reached.
  const Case cases[] = {
      {1, std::nullopt, "Appareils : 1 / 2", "Places disponibles : 1", 0.5, false},
      {2, std::nullopt, "Appareils : 2 / 2",
       "Limite atteinte. Retirez un appareil avant d’en ajouter un autre.", 1.0, true},
      {3, std::nullopt, "Appareils : 3 / 2",
       "Limite atteinte. Retirez un appareil avant d’en ajouter un autre.", 1.0, true},
      {1, 0, "Appareils : 1 / 0",
       "Limite atteinte. Retirez un appareil avant d’en ajouter un autre.", 0.0, true},
  };
  for (const Case& c : cases) {
    std::vector<DeviceSeed> seeds;
    for (int i = 0; i < c.devices; ++i) seeds.push_back(Device("dev-" + std::to_string(i), "PC"));
    UiScene scene(Options(seeds));
    ASSERT_TRUE(scene.ready()) << c.count_line;
    if (c.limit) {
      // The peer writes the controller's state directly and Notify tells the page about it, so the
      // two go together. The expected "1 / 0" also relies on the page not loading the list again
      // when it opens, as the service would answer with a limit of 2.
      AppControllerPeer(scene.controller()).SetDeviceLimit(*c.limit);
      AppControllerPeer(scene.controller()).Notify();
    }
    ASSERT_TRUE(OpenDevices(scene)) << c.count_line;
    EXPECT_EQ(Text(scene, "device-quota-count"), QString::fromUtf8(c.count_line));
    EXPECT_EQ(Text(scene, "device-quota-places"), QString::fromUtf8(c.places_line));
    QQuickItem* bar = scene.FindItem("device-quota-bar");
    QQuickItem* fill = scene.FindItem("device-quota-fill");
    ASSERT_TRUE(bar && fill);
    // Checked as a ratio, so the test doesn't depend on how wide the card happens to be.
    EXPECT_DOUBLE_EQ(fill->width() / bar->width(), c.fill) << c.count_line;
    // Comparing two booleans tests both directions: the fill must have the accent colour when the
    // limit is reached and must not have it otherwise, without fixing what the other colour is.
    EXPECT_EQ(scene.Read("device-quota-fill", "color").value<QColor>().rgba() == kAccent, c.accent)
        << c.count_line;
    // The bar says what the line says.
    EXPECT_EQ(AccessibilityRecorder::Name(bar), QString::fromUtf8(c.count_line));
    // The count of one also catches a row drawn twice, which a mere search for the item would
    // miss.
    EXPECT_EQ(scene.FindAll("device-row-dev-0").size(), 1u);
  }
}

TEST(DevicesPage, UnnamedDevicesReadTranslatedAndServiceTextShowsLiterally) {
  QTcpServer server;
  // No port is given, so the system picks a free one. The markup can only be built after this
  // call, because it needs that port number.
  ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
  int requests = 0;
  // Counts connections rather than HTTP requests: loading the image would have to connect first,
  // so no reply needs to be written.
  QObject::connect(&server, &QTcpServer::newConnection, [&] { ++requests; });
  const std::string markup =
      "<b>x</b><img src=\"http://127.0.0.1:" + std::to_string(server.serverPort()) + "/\">";
  // English makes the translation visible. The second device's stored name is the French
  // placeholder itself, and it is expected to read as translated too, just like the missing name.
  // The third name is markup whose image points at the local server.
  UiScene scene(Options({Device("dev-a", std::nullopt), Device("dev-b", "Appareil sans nom"),
                         Device("dev-c", markup)},
                        {.language = AppLanguage::kEnglish}));
  ASSERT_TRUE(scene.ready());
  ASSERT_TRUE(OpenDevices(scene));
  EXPECT_EQ(Text(scene, "device-name-dev-a"), "Unnamed device");
  EXPECT_EQ(Text(scene, "device-name-dev-b"), "Unnamed device");
  EXPECT_EQ(Text(scene, "device-name-dev-c").toStdString(), markup);
  // The text property returns the string it was given even when it is rendered as rich text, so
  // the comparison above can't prove that the markup is shown literally. The format does.
  EXPECT_EQ(scene.Read("device-name-dev-c", "textFormat").toInt(), Qt::PlainText);
  EXPECT_TRUE(Text(scene, "device-added-dev-a").startsWith("Added on "))
      << Text(scene, "device-added-dev-a").toStdString();
  EXPECT_THAT(scene.SettledLayoutFaults(), IsEmpty());

  // Its removal question quotes it as it is.
  ASSERT_TRUE(scene.Click("device-remove-dev-c"));
  ASSERT_TRUE(scene.WaitUntil([&] { return Visible(scene, "deviceRemoveDialog"); }));
  EXPECT_TRUE(Text(scene, "deviceDialogText").contains(QString::fromStdString(markup)));
  ASSERT_TRUE(scene.Click("deviceDialogCancel"));
  ASSERT_TRUE(Gone(scene, "deviceRemoveDialog"));

  // A few frames for an image that would load.
  scene.Grab();
  // The expected outcome is a timeout, so this line takes the full 300 ms when it passes. Waiting
  // here also runs the event loop, without which an incoming connection wouldn't be counted.
  EXPECT_FALSE(scene.WaitUntil([&] { return requests > 0; }, std::chrono::milliseconds(300)));
}

TEST(DevicesPage, RemovingAnotherDeviceAsksThenSaysHowItWent) {
  UiScene scene(Options({Device("dev-a", "Bureau"), Device("dev-b", "Portable")}));
  ASSERT_TRUE(scene.ready());
  ASSERT_TRUE(OpenDevices(scene));
  EXPECT_FALSE(Visible(scene, "device-badge-dev-a"));
  EXPECT_FALSE(Visible(scene, "device-badge-dev-b"));

  // "Annuler" sends nothing.
  ASSERT_TRUE(scene.Click("device-remove-dev-b"));
  ASSERT_TRUE(scene.WaitUntil([&] { return Visible(scene, "deviceRemoveDialog"); }));
  EXPECT_EQ(Text(scene, "deviceDialogText"),
            "L’accès VPN de « Portable » sera retiré. La révocation peut prendre quelques "
            "instants à être appliquée par le serveur VPN.");
  ASSERT_TRUE(scene.Click("deviceDialogCancel"));
  ASSERT_TRUE(Gone(scene, "deviceRemoveDialog"));
  // Checked after the dialog is gone, with the list's size as well, so a request sent while
  // closing would also be noticed.
  EXPECT_FALSE(DeleteSent(scene, "dev-b"));
  EXPECT_EQ(scene.controller().devices().size(), 2u);

  // A refused removal says why, and the device stays.
  account_service::RouteFault refused;
  // The service answers 500 instead of deleting, which leaves the device in place for the next
  // attempt. That attempt uses the same route without clearing anything, so the test relies on an
  // added fault being spent by one request.
  refused.status = 500;
  refused.instead_of_operation = true;
  scene.service().service().Faults().Add("DELETE", "/v1/devices/dev-b", refused);
  ASSERT_TRUE(scene.Click("device-remove-dev-b"));
  ASSERT_TRUE(scene.WaitUntil([&] { return Visible(scene, "deviceDialogConfirm"); }));
  ASSERT_TRUE(scene.Click("deviceDialogConfirm"));
  EXPECT_EQ(SnackBar(scene),
            "Cet appareil n’a pas pu être retiré. Vérifiez votre connexion puis réessayez.");
  EXPECT_EQ(scene.controller().devices().size(), 2u);

  // Removed: the row goes and the snack bar says it propagates.
  ASSERT_TRUE(scene.Click("device-remove-dev-b"));
  ASSERT_TRUE(scene.WaitUntil([&] { return Visible(scene, "deviceDialogConfirm"); }));
  ASSERT_TRUE(scene.Click("deviceDialogConfirm"));
  // Waits for the exact text rather than calling SnackBar, because the bar may still be showing
  // the refusal from the previous attempt.
  ASSERT_TRUE(scene.WaitUntil([&] {
    return Text(scene, "snackBar") == "Appareil retiré. La révocation est en cours de propagation.";
  }));
  // The row disappears through deferred deletion like the dialogs, so the same helper serves for
  // it. The quota is read only afterwards and must have dropped from 2 to 1.
  ASSERT_TRUE(Gone(scene, "device-row-dev-b"));
  EXPECT_EQ(Text(scene, "device-quota-count"), "Appareils : 1 / 2");
}

// The page stays open while this computer connects for the first time: the registration shows as
// this device's row with no refresh by hand, and stays marked after signing out and in again.
TEST(DevicesPage, ShowsThisDeviceAfterTheFirstConnectWithNoRefresh) {
  // An empty account, so the row that appears later can only come from this computer's own
  // registration.
  UiScene scene(Options({}));
  ASSERT_TRUE(scene.ready());
  ASSERT_TRUE(OpenDevices(scene));
  EXPECT_TRUE(Visible(scene, "devices-empty"));
  EXPECT_EQ(Text(scene, "device-quota-count"), "Appareils : 0 / 2");

  RunTask(scene.controller().QuickConnect());
  // The status is read without a wait, so the test counts on RunTask returning only once the
  // connection attempt has ended.
  ASSERT_EQ(scene.controller().vpn_status(), VpnStatus::kConnected);
  ASSERT_TRUE(scene.controller().current_device_id().has_value());
  // Copied, not referenced, because the id is needed again after signing out. The badge must
  // return on the same id with the count still at 1; a second enrollment for the same computer
  // would show another id or a count of 2.
  const std::string own = *scene.controller().current_device_id();
  ASSERT_TRUE(scene.WaitUntil([&] { return Visible(scene, "device-badge-" + own); }));
  EXPECT_EQ(Text(scene, "device-quota-count"), "Appareils : 1 / 2");
  EXPECT_FALSE(Visible(scene, "devices-empty"));

  RunTask(scene.controller().SignOut());
  ASSERT_TRUE(scene.WaitUntil([&] { return Visible(scene, "devices-signed-out"); }));
  const std::string_view password = UiScene::kSignedInPassword;
  ASSERT_TRUE(RunTask(
      scene.controller().SignIn(UiScene::kSignedInEmail, {password.begin(), password.end()})));
  ASSERT_TRUE(scene.WaitUntil([&] { return Visible(scene, "device-badge-" + own); }));
  EXPECT_EQ(Text(scene, "device-quota-count"), "Appareils : 1 / 2");
}

TEST(DevicesPage, RemovingThisDeviceDropsItsLocalIdentity) {
  // The older device takes one of the two places, so connecting fills the quota to 2 / 2 and the
  // removal has another row it must leave alone.
  UiScene scene(Options({Device("dev-0", "Ancien PC")}));
  ASSERT_TRUE(scene.ready());
  // Connecting registers this computer with the service and binds it.
  RunTask(scene.controller().QuickConnect());
  ASSERT_EQ(scene.controller().vpn_status(), VpnStatus::kConnected);
  ASSERT_TRUE(scene.controller().current_device_id().has_value());
  const std::string own = *scene.controller().current_device_id();
  // The list is refreshed before the page opens, since the badge is then checked at once instead
  // of being waited for. How the row appears without a refresh is the subject of the previous
  // test.
  RunTask(scene.controller().RefreshDevices());
  ASSERT_TRUE(OpenDevices(scene));
  ASSERT_TRUE(Visible(scene, "device-badge-" + own));
  EXPECT_EQ(Text(scene, "device-quota-count"), "Appareils : 2 / 2");

  // Connecting has already used this channel. Remembering how many calls there were lets the later
  // search skip them, so that only a resetIdentity made after the click counts.
  const size_t wireguard_calls = scene.rig().wireguard.calls().size();
  ASSERT_TRUE(scene.Click("device-remove-" + own));
  ASSERT_TRUE(scene.WaitUntil([&] { return Visible(scene, "deviceRemoveDialog"); }));
  EXPECT_EQ(Text(scene, "deviceDialogText"),
            "Cet appareil est utilisé ici. KivoVPN va se déconnecter et supprimer son identité "
            "VPN locale. Vous devrez le reconnecter pour l’ajouter de nouveau.");
  ASSERT_TRUE(scene.Click("deviceDialogConfirm"));
  // The removal ends with the snack bar, so this wait comes before the checks of the id, the
  // status and the channels, which don't wait.
  ASSERT_TRUE(scene.WaitUntil([&] {
    return Text(scene, "snackBar") == "Appareil retiré et identité VPN locale supprimée.";
  }));
  EXPECT_TRUE(DeleteSent(scene, own));
  EXPECT_FALSE(scene.controller().current_device_id().has_value());
  EXPECT_EQ(scene.controller().vpn_status(), VpnStatus::kDisconnected);
  // The native side was told to drop the identities.
  const auto& calls = scene.rig().wireguard.calls();
  // The offset is cast because iterator arithmetic is signed while the stored count is a size_t.
  EXPECT_TRUE(std::any_of(calls.begin() + static_cast<std::ptrdiff_t>(wireguard_calls), calls.end(),
                          [](const auto& call) { return call.method == "resetIdentity"; }));
  const auto& openvpn = scene.rig().openvpn.calls();
  EXPECT_TRUE(std::any_of(openvpn.begin(), openvpn.end(),
                          [](const auto& call) { return call.method == "deleteProfile"; }));
  ASSERT_TRUE(Gone(scene, "device-row-" + own));
}

TEST(DevicesPage, DuringARemovalEveryButtonWaitsAndOneRowSaysSo) {
  UiScene scene(
      Options({Device("dev-a", "Bureau"), Device("dev-b", "Portable"), Device("dev-c", "Salon")}));
  ASSERT_TRUE(scene.ready());
  ASSERT_TRUE(OpenDevices(scene));
  account_service::RouteFault held;
  // Only a delay is set, without a status, so the removal still succeeds in the end. The 1.5
  // seconds keep it in flight long enough to read the three buttons.
  held.delay_before_headers = std::chrono::milliseconds(1500);
  scene.service().service().Faults().Add("DELETE", "/v1/devices/dev-b", held);
  ASSERT_TRUE(scene.Click("device-remove-dev-b"));
  ASSERT_TRUE(scene.WaitUntil([&] { return Visible(scene, "deviceDialogConfirm"); }));
  ASSERT_TRUE(scene.Click("deviceDialogConfirm"));
  // The buttons follow the controller's id of the device being removed, so reading them before it
  // is set could catch them still enabled.
  ASSERT_TRUE(scene.WaitUntil([&] { return scene.controller().revoking_device_id().has_value(); }));
  for (const char* id : {"dev-a", "dev-b", "dev-c"}) {
    const std::string button = std::string("device-remove-") + id;
    EXPECT_FALSE(scene.Read(button, "enabled").toBool()) << id;
    EXPECT_EQ(Text(scene, button), std::string(id) == "dev-b" ? "Retrait…" : "Retirer l’appareil")
        << id;
  }
  // Click reports false for a button that can't be pressed, which shows that a second removal
  // can't be started from another row meanwhile.
  EXPECT_FALSE(scene.Click("device-remove-dev-a"));
  ASSERT_TRUE(Gone(scene, "device-row-dev-b", std::chrono::seconds(10)));
  EXPECT_TRUE(scene.Read("device-remove-dev-a", "enabled").toBool());

  // A removal that ends after the page went reports nothing.
  account_service::RouteFault refused_late;
  // The delay leaves time to switch sections while the request is pending, and the refusal
  // guarantees an error that the page would have reported had it still been open.
  refused_late.delay_before_headers = std::chrono::milliseconds(800);
  refused_late.status = 500;
  refused_late.instead_of_operation = true;
  scene.service().service().Faults().Add("DELETE", "/v1/devices/dev-c", refused_late);
  ASSERT_TRUE(scene.Click("device-remove-dev-c"));
  ASSERT_TRUE(scene.WaitUntil([&] { return Visible(scene, "deviceDialogConfirm"); }));
  ASSERT_TRUE(scene.Click("deviceDialogConfirm"));
  ASSERT_TRUE(scene.WaitUntil([&] { return scene.controller().revoking_device_id().has_value(); }));
  scene.controller().SelectSection(AppSection::kConnection);
  ASSERT_TRUE(Gone(scene, "device-row-dev-c"));
  ASSERT_TRUE(scene.WaitUntil([&] { return !scene.controller().revoking_device_id(); },
                              std::chrono::seconds(10)));
  // Proves that the failure did reach the controller. Without this check, the silence tested below
  // could also mean that nothing had happened.
  EXPECT_TRUE(scene.controller().device_message().has_value());
  // The condition never holds, so this simply runs the event loop for 300 ms and gives a late
  // snack bar time to show.
  scene.WaitUntil([] { return false; }, std::chrono::milliseconds(300));
  // Only the refusal's text is ruled out, not a visible bar, since the earlier successful removal
  // may have left its own message there.
  EXPECT_NE(Text(scene, "snackBar"),
            "Cet appareil n’a pas pu être retiré. Vérifiez votre connexion puis réessayez.");
}

TEST(DevicesPage, SignedOutUnavailableAndDeferred) {
  {
    // The page alone: the shell's sign-in gate would ask first.
    UiScene scene({.reduced_motion = true, .component = Fixture("Page.qml")});
    ASSERT_TRUE(scene.ready());
    ASSERT_TRUE(OpenDevices(scene));
    EXPECT_TRUE(Visible(scene, "devices-signed-out"));
    EXPECT_FALSE(Visible(scene, "devices-refresh"));
    EXPECT_FALSE(Visible(scene, "device-quota"));
    EXPECT_FALSE(Visible(scene, "devices-unavailable"));
    // The notices use the same name for their button, hence the search inside this one.
    ASSERT_TRUE(ClickInside(scene, "devices-signed-out", "noticeAction"));
    ASSERT_TRUE(scene.WaitUntil([&] { return Visible(scene, "signInDialog"); }));
    QMetaObject::invokeMethod(scene.Find("signInDialog"), "close");
    ASSERT_TRUE(scene.WaitUntil([&] { return !Visible(scene, "signInDialog"); }));
  }
  {
    UiScene scene(Options({Device("dev-a", "Bureau")}));
    ASSERT_TRUE(scene.ready());
    ASSERT_TRUE(OpenDevices(scene));
    ASSERT_TRUE(Visible(scene, "devices-refresh"));
    // A failed load: the controller's message and a retry that loads.
    account_service::RouteFault failing;
    failing.status = 503;
    failing.instead_of_operation = true;
    // As with the refused removal, the fault is expected to be spent by the refresh, so the retry
    // from the notice reaches the real route and the row comes back.
    scene.service().service().Faults().Add("GET", "/v1/devices", failing);
    ASSERT_TRUE(scene.Click("devices-refresh"));
    ASSERT_TRUE(scene.WaitUntil([&] { return Visible(scene, "devices-unavailable"); }));
    EXPECT_TRUE(scene.FindItem("devices-unavailable")
                    ->property("message")
                    .toString()
                    .startsWith("La liste de vos appareils ne peut pas être chargée"));
    ASSERT_TRUE(ClickInside(scene, "devices-unavailable", "noticeAction"));
    ASSERT_TRUE(scene.WaitUntil([&] { return Visible(scene, "device-row-dev-a"); }));

    // The first load deferred at start-up: the default text.
    AppControllerPeer peer(scene.controller());
    // The last load succeeded, so no service error supplies a message here. Clearing the flag
    // alone must bring up the notice with its own default sentence.
    peer.SetDeviceCatalogueAvailable(false);
    peer.Notify();
    ASSERT_TRUE(scene.WaitUntil([&] { return Visible(scene, "devices-unavailable"); }));
    EXPECT_EQ(scene.FindItem("devices-unavailable")->property("message").toString(),
              "La liste de vos appareils ne peut pas être chargée pour le moment.");
  }
}

// The issue card: a healthy signed-in controller with a location, a card set for each kind.
struct IssueScene {
  explicit IssueScene(UiSceneOptions options = {})
      : scene([&] {
          // Set inside the initializer because the scene takes its options when it is constructed.
          // A component passed by the caller is replaced; its other options are kept, and Options
          // adds the signed-in account with no devices.
          options.component = Fixture("IssueCard.qml");
          return Options({}, options);
        }()),
        brand(BrandConfig(BrandHosts{"app.kivo.test", "www.kivo.test"})) {
    // Skipped when the scene failed to load, as there may be no item to take an engine from; the
    // tests then stop at their own check of ready(). The hosts given here are those the expected
    // web addresses are made of.
    if (scene.ready()) ui::BrandConfigView::Provide(*qmlEngine(scene.item()), brand);
  }

  // Puts the card up without any request to the service, so a kind can be tested without provoking
  // its real cause. Showing another kind replaces the issue that was set before.
  void Show(DeviceEnrollmentIssueKind kind) {
    AppControllerPeer peer(scene.controller());
    peer.SetEnrollmentIssue(EnrollmentIssueCard(kind));
    peer.Notify();
  }

  UiScene scene;
  ui::BrandConfigView brand;
};

// Counts over the whole history of the channel, so a caller that cares about one action compares
// with a count taken before it.
size_t CallsOf(const ScriptedChannelEnd& end, std::string_view method) {
  const auto& calls = end.calls();
  return static_cast<size_t>(std::count_if(
      calls.begin(), calls.end(), [&](const auto& call) { return call.method == method; }));
}

TEST(EnrollmentIssueCard, EachKindOffersItsActionAndRunsIt) {
  using Kind = DeviceEnrollmentIssueKind;
  IssueScene fixture;
  UiScene& scene = fixture.scene;
  ASSERT_TRUE(scene.ready());
  AppController& controller = scene.controller();

  // Reads the section without waiting, so the click must have switched it by the time it returns.
  // The section is captured by value because the check outlives this call.
  const auto section_is = [&](AppSection section) {
    return [&controller, section](UiScene&) { return controller.selected_section() == section; };
  };
  const auto opened = [](std::string address) {
    return [address](UiScene& s) {
      // The launcher keeps the addresses it was given, so only the last one is compared; an
      // earlier case may have left its own.
      const std::vector<std::string> addresses = s.url_launcher().addresses();
      return !addresses.empty() && addresses.back() == address;
    };
  };
  // A dialog that shows and is then closed, so nothing waits past the test.
  const auto dialog = [](std::string name) {
    return [name](UiScene& s) {
      if (!s.WaitUntil([&] { return Visible(s, name); })) return false;
      s.Key(Qt::Key_Escape);
      return s.WaitUntil([&] { return !Visible(s, name); });
    };
  };
  const auto ran = [](ScriptedChannelEnd& end, std::string method) {
    // The count is taken when the check is made, not when it runs. The table therefore holds
    // factories: built with the table, the checks would share counts from the start of the test,
    // and the connect of an earlier case would satisfy a later one.
    const size_t before = CallsOf(end, method);
    return [&end, method, before](UiScene& s) {
      // The call alone would be too early to go on, since the connection is still being set up
      // when it is made.
      const bool called =
          s.WaitUntil([&] { return CallsOf(end, method) > before && !s.controller().IsBusy(); });
      // Disconnected again for the next case.
      if (s.controller().RequiresExplicitDisconnect()) RunTask(s.controller().QuickConnect());
      return called && !s.controller().RequiresExplicitDisconnect();
    };
  };
  struct Case {
    Kind kind;
    const char* label;
    std::function<std::function<bool(UiScene&)>()> effect;  // made just before the press
  };
  // A plain retry is an ordinary connection, so even the two OpenVPN kinds labelled "Réessayer"
  // are checked on the WireGuard channel. Only the revoked profile expects a call on the OpenVPN
  // one, renewCsr.
  const Case cases[] = {
      {Kind::kSessionExpired, "Se connecter", [&] { return dialog("signInDialog"); }},
      {Kind::kEmailVerificationRequired, "Confirmer mon e-mail",
       [&] { return opened("https://app.kivo.test/verify-email"); }},
      {Kind::kSubscriptionRequired, "Mon compte", [&] { return dialog("accountDialog"); }},
      {Kind::kDeviceLimit, "Gérer mes appareils", [&] { return section_is(AppSection::kDevices); }},
      {Kind::kDeviceExists, "Gérer sur le Web",
       [&] { return opened("https://app.kivo.test/dashboard"); }},
      {Kind::kDeviceIdentityRevoked, "Créer une nouvelle identité",
       [&] { return dialog("identityResetDialog"); }},
      {Kind::kOpenVpnProfileExists, "Réessayer",
       [&] { return ran(scene.rig().wireguard, "connect"); }},
      {Kind::kOpenVpnProfileRevoked, "Renouveler le profil",
       [&] { return ran(scene.rig().openvpn, "renewCsr"); }},
      {Kind::kOpenVpnOperationPending, "Réessayer",
       [&] { return ran(scene.rig().wireguard, "connect"); }},
      {Kind::kOpenVpnSignerUnavailable, "Voir les réglages",
       [&] { return section_is(AppSection::kSettings); }},
      {Kind::kNodeUnavailable, "Voir les options", [&] { return dialog("nodeUnavailableDialog"); }},
      {Kind::kServerFull, "Choisir un emplacement",
       [&] { return section_is(AppSection::kLocations); }},
      {Kind::kCapacityUnavailable, "Choisir un emplacement",
       [&] { return section_is(AppSection::kLocations); }},
      {Kind::kRateLimited, "Réessayer", [&] { return ran(scene.rig().wireguard, "connect"); }},
      {Kind::kUnknown, "Réessayer", [&] { return ran(scene.rig().wireguard, "connect"); }},
  };
  for (const Case& c : cases) {
    // Returns from the section the previous case may have opened. Two kinds in a row lead to the
    // locations, and without this step the second would find itself there before its button was
    // pressed.
    controller.SelectSection(AppSection::kConnection);
    fixture.Show(c.kind);
    ASSERT_TRUE(controller.CanRetryConnection()) << c.label;
    // The card follows the controller with some delay, so the label is awaited before the click.
    // Otherwise the press could land on the previous kind's button.
    ASSERT_TRUE(scene.WaitUntil([&] {
      QQuickItem* action = NoticeAction(scene, "device-enrollment-issue");
      return action && action->property("text").toString() == QString::fromUtf8(c.label);
    })) << static_cast<int>(c.kind);
    const std::function<bool(UiScene&)> effect = c.effect();
    ASSERT_TRUE(ClickInside(scene, "device-enrollment-issue", "noticeAction"))
        << static_cast<int>(c.kind);
    EXPECT_TRUE(effect(scene)) << static_cast<int>(c.kind);
  }
}

// The road, not a set card: the service refuses a third device, and the card leads to the list.
TEST(EnrollmentIssueCard, TheServicesDeviceLimitLeadsToTheDevices) {
  // Two devices fill the limit of 2, so the connection below is refused by the service while
  // enrolling and not by a state set by hand.
  UiSceneOptions options = Options({Device("dev-a", "Bureau"), Device("dev-b", "Portable")});
  options.component = Fixture("IssueCard.qml");
  UiScene scene(options);
  ASSERT_TRUE(scene.ready());
  RunTask(scene.controller().QuickConnect());
  // An assertion, because the next line dereferences the optional.
  ASSERT_TRUE(scene.controller().enrollment_issue().has_value());
  EXPECT_EQ(scene.controller().enrollment_issue()->kind, DeviceEnrollmentIssueKind::kDeviceLimit);
  ASSERT_TRUE(scene.WaitUntil([&] {
    QQuickItem* action = NoticeAction(scene, "device-enrollment-issue");
    return action && action->property("text").toString() == "Gérer mes appareils";
  }));
  ASSERT_TRUE(ClickInside(scene, "device-enrollment-issue", "noticeAction"));
  ASSERT_TRUE(scene.WaitUntil(
      [&] { return scene.controller().selected_section() == AppSection::kDevices; }));
}

TEST(EnrollmentIssueCard, ARetryKindWithoutAPossibleRetryHasNoButton) {
  IssueScene fixture;
  UiScene& scene = fixture.scene;
  ASSERT_TRUE(scene.ready());
  RunTask(scene.controller().QuickConnect());
  ASSERT_EQ(scene.controller().vpn_status(), VpnStatus::kConnected);
  // Being connected is what rules the retry out; the loop below depends on it.
  ASSERT_FALSE(scene.controller().CanRetryConnection());
  // These are the four kinds whose button reads "Réessayer" in the table above, those with nothing
  // else to offer when a retry is impossible.
  for (DeviceEnrollmentIssueKind kind :
       {DeviceEnrollmentIssueKind::kRateLimited, DeviceEnrollmentIssueKind::kUnknown,
        DeviceEnrollmentIssueKind::kOpenVpnProfileExists,
        DeviceEnrollmentIssueKind::kOpenVpnOperationPending}) {
    fixture.Show(kind);
    ASSERT_TRUE(scene.WaitUntil([&] {
      return scene.Read("device-enrollment-issue", "visible").toBool() &&
             scene.FindItem("device-enrollment-issue")->property("kind").toInt() >= 0;
    }));
    // Draws a frame after the card has its kind, so that the button has had the chance to appear
    // before its absence is checked.
    scene.Grab();
    EXPECT_EQ(NoticeAction(scene, "device-enrollment-issue"), nullptr) << static_cast<int>(kind);
  }
  // Another kind keeps its own action while connected.
  fixture.Show(DeviceEnrollmentIssueKind::kServerFull);
  ASSERT_TRUE(scene.WaitUntil([&] { return NoticeAction(scene, "device-enrollment-issue"); }));
}

TEST(EnrollmentIssueCard, TheNodeUnavailableDialogWithAndWithoutARetry) {
  IssueScene fixture;
  UiScene& scene = fixture.scene;
  ASSERT_TRUE(scene.ready());
  AppController& controller = scene.controller();
  fixture.Show(DeviceEnrollmentIssueKind::kNodeUnavailable);
  // Shared by the three openings below. It fails at once when the card has no enabled button, and
  // otherwise waits for the dialog.
  const auto open = [&] {
    if (!ClickInside(scene, "device-enrollment-issue", "noticeAction")) return false;
    return scene.WaitUntil([&] { return Visible(scene, "nodeUnavailableDialog"); });
  };

  // A retry is possible: three answers; "Choisir un emplacement" goes to the locations.
  ASSERT_TRUE(controller.CanRetryConnection());
  ASSERT_TRUE(scene.WaitUntil([&] { return NoticeAction(scene, "device-enrollment-issue"); }));
  scene.Grab();
  EXPECT_THAT(scene.SettledLayoutFaults(), IsEmpty());
  scene.Shoot(QStringLiteral("kivovpn_devices_issue_card.png"));
  ASSERT_TRUE(open());
  EXPECT_THAT(scene.SettledLayoutFaults(), IsEmpty());
  scene.Shoot(QStringLiteral("kivovpn_devices_node_unavailable.png"));
  EXPECT_EQ(Text(scene, "nodeUnavailableText"),
            "Réessayez maintenant ou choisissez un autre emplacement.");
  EXPECT_TRUE(Visible(scene, "nodeUnavailableRetry"));
  ASSERT_TRUE(scene.Click("nodeUnavailableLocation"));
  ASSERT_TRUE(
      scene.WaitUntil([&] { return controller.selected_section() == AppSection::kLocations; }));

  // "Réessayer" connects.
  controller.SelectSection(AppSection::kConnection);
  // The earlier dialog has to be destroyed before it is opened again, or two items of the same
  // name would make Visible false.
  ASSERT_TRUE(Gone(scene, "nodeUnavailableDialog"));
  ASSERT_TRUE(open());
  // Taken just before the retry and used twice: the retry must exceed it, and at the end the total
  // must be exactly one more, which shows that "Annuler" started no connection.
  const size_t connects = CallsOf(scene.rig().wireguard, "connect");
  ASSERT_TRUE(scene.Click("nodeUnavailableRetry"));
  ASSERT_TRUE(scene.WaitUntil([&] {
    return CallsOf(scene.rig().wireguard, "connect") > connects && !controller.IsBusy();
  }));
  ASSERT_EQ(controller.vpn_status(), VpnStatus::kConnected);

  // Connected, no retry is possible: "Annuler" and "Choisir un emplacement" only; "Annuler" does
  // nothing.
  fixture.Show(DeviceEnrollmentIssueKind::kNodeUnavailable);
  ASSERT_TRUE(Gone(scene, "nodeUnavailableDialog"));
  ASSERT_TRUE(open());
  EXPECT_FALSE(Visible(scene, "nodeUnavailableRetry"));
  EXPECT_TRUE(Visible(scene, "nodeUnavailableLocation"));
  ASSERT_TRUE(scene.Click("nodeUnavailableCancel"));
  ASSERT_TRUE(Gone(scene, "nodeUnavailableDialog"));
  EXPECT_EQ(controller.selected_section(), AppSection::kConnection);
  EXPECT_EQ(CallsOf(scene.rig().wireguard, "connect"), connects + 1);
}

TEST(EnrollmentIssueCard, TheIdentityResetAsksFirst) {
  IssueScene fixture;
  UiScene& scene = fixture.scene;
  ASSERT_TRUE(scene.ready());
  fixture.Show(DeviceEnrollmentIssueKind::kDeviceIdentityRevoked);
  const auto ask = [&] {
    if (!ClickInside(scene, "device-enrollment-issue", "noticeAction")) return false;
    return scene.WaitUntil([&] { return Visible(scene, "identityResetDialog"); });
  };

  ASSERT_TRUE(ask());
  EXPECT_THAT(scene.SettledLayoutFaults(), IsEmpty());
  scene.Shoot(QStringLiteral("kivovpn_devices_identity_reset.png"));
  // The text and the two buttons have the same names as in the device removal dialog, so these
  // lookups need just one of the dialogs to exist at a time.
  EXPECT_EQ(Text(scene, "deviceDialogText"),
            "Le tunnel VPN sera déconnecté et l’identité VPN locale actuelle sera supprimée. Une "
            "nouvelle identité sera créée pour ce compte uniquement.");
  ASSERT_TRUE(scene.Click("deviceDialogCancel"));
  ASSERT_TRUE(Gone(scene, "identityResetDialog"));
  // Checked once the dialog has gone, so the zero covers its closing too.
  EXPECT_EQ(CallsOf(scene.rig().wireguard, "recreateIdentityForAccount"), 0u);

  ASSERT_TRUE(ask());
  ASSERT_TRUE(scene.Click("deviceDialogConfirm"));
  // The identity is made anew on the native side, then the new one enrolls and connects.
  ASSERT_TRUE(scene.WaitUntil([&] {
    return CallsOf(scene.rig().wireguard, "recreateIdentityForAccount") == 1 &&
           !scene.controller().IsBusy();
  }));
  EXPECT_EQ(scene.controller().vpn_status(), VpnStatus::kConnected);
}

// The page's main states in each look and language, audited; and the row and card thresholds.
TEST(DevicesPage, ShotsAreCleanInEveryLookAndLanguage) {
  for (const UiLook& c : kEveryLook) {
    UiScene scene(Options({Device("dev-0", "Ordinateur du bureau")},
                          {.language = c.language, .theme = c.theme}));
    ASSERT_TRUE(scene.ready()) << c.name;
    // Connecting adds this computer beside the seeded device, so the shot shows both kinds of row,
    // with and without the badge, and a full quota.
    RunTask(scene.controller().QuickConnect());
    RunTask(scene.controller().RefreshDevices());
    ASSERT_TRUE(OpenDevices(scene)) << c.name;
    ASSERT_TRUE(Visible(scene, "device-badge-" + *scene.controller().current_device_id()))
        << c.name;
    EXPECT_THAT(scene.SettledLayoutFaults(), IsEmpty()) << c.name;
    scene.Shoot(QStringLiteral("kivovpn_devices_%1.png").arg(QString::fromLatin1(c.name)));

    // The removal question.
    ASSERT_TRUE(scene.Click("device-remove-dev-0")) << c.name;
    ASSERT_TRUE(scene.WaitUntil([&] { return Visible(scene, "deviceRemoveDialog"); })) << c.name;
    EXPECT_THAT(scene.SettledLayoutFaults(), IsEmpty()) << c.name;
    scene.Shoot(QStringLiteral("kivovpn_devices_remove_%1.png").arg(QString::fromLatin1(c.name)));
    ASSERT_TRUE(scene.Click("deviceDialogCancel")) << c.name;
    // The dialog must be gone before the next state is audited and shot, or it would still lie
    // over the page.
    ASSERT_TRUE(Gone(scene, "deviceRemoveDialog")) << c.name;

    // Unavailable.
    AppControllerPeer peer(scene.controller());
    peer.SetDeviceCatalogueAvailable(false);
    peer.Notify();
    ASSERT_TRUE(scene.WaitUntil([&] { return Visible(scene, "devices-unavailable"); })) << c.name;
    EXPECT_THAT(scene.SettledLayoutFaults(), IsEmpty()) << c.name;
    scene.Shoot(
        QStringLiteral("kivovpn_devices_unavailable_%1.png").arg(QString::fromLatin1(c.name)));

    // Signed out, the page alone (the shell would ask for the sign-in first).
    UiScene signed_out({.language = c.language,
                        .theme = c.theme,
                        .reduced_motion = true,
                        .component = Fixture("Page.qml")});
    ASSERT_TRUE(signed_out.ready()) << c.name;
    ASSERT_TRUE(OpenDevices(signed_out)) << c.name;
    EXPECT_THAT(signed_out.SettledLayoutFaults(), IsEmpty()) << c.name;
    signed_out.Shoot(
        QStringLiteral("kivovpn_devices_signed_out_%1.png").arg(QString::fromLatin1(c.name)));
  }
}

TEST(DevicesPage, RowsAndQuotaChangeLayoutAtTheirThresholds) {
  // The page's body is the window less 16 on each side below 760: a row and the quota card are
  // that wide.
  struct Case {
    int window_width;
    double text_scale;
    bool row_wide;
    bool bar_beside;
  };
  // The pairs sit on either side of a threshold: 672 less 32 is 640 and wide, 671 gives 639 and
  // isn't; 632 gives 600 and keeps the bar beside the text, 631 gives 599 and doesn't. For the
  // text scale, 14 × 1.2857 is 17.9998, just within 18, while 14 × 1.29 is 18.06.
  const Case cases[] = {
      {672, 1.0, true, true},    // rows 640
      {671, 1.0, false, true},   // rows 639
      {632, 1.0, false, true},   // card 600
      {631, 1.0, false, false},  // card 599
      // Without the sidebar, rows of 952: the text scale decides.
      {1000, 1.2857, true, true},  // 14 pt scaled to 18
      {1000, 1.29, false, false},  // past 18
  };
  for (const Case& c : cases) {
    UiScene scene(Options({Device("dev-0", "Bureau")},
                          {.width = c.window_width, .text_scale = c.text_scale}));
    ASSERT_TRUE(scene.ready()) << c.window_width;
    RunTask(scene.controller().QuickConnect());
    RunTask(scene.controller().RefreshDevices());
    ASSERT_TRUE(OpenDevices(scene)) << c.window_width;
    const std::string own = *scene.controller().current_device_id();
    // Waited for rather than assumed, because the row is dereferenced right after.
    ASSERT_TRUE(scene.WaitUntil([&] { return Visible(scene, "device-row-" + own); }));
    QQuickItem* row = scene.FindItem("device-row-" + own);
    // Reads the layout choice the row itself made; the actual width is printed on failure to show
    // which side of the threshold it was on.
    EXPECT_EQ(row->property("wide").toBool(), c.row_wide)
        << c.window_width << " " << c.text_scale << " row " << row->width();
    EXPECT_EQ(scene.FindItem("device-quota")->property("barBeside").toBool(), c.bar_beside)
        << c.window_width << " " << c.text_scale;
    EXPECT_THAT(scene.SettledLayoutFaults(), IsEmpty())
        << c.window_width << " " << c.text_scale;
    // Four decimals keep the two shots at width 1000 apart, as 1.2857 and 1.2900; the width alone
    // would give them the same name.
    scene.Shoot(QStringLiteral("kivovpn_devices_%1_%2.png")
                    .arg(c.window_width)
                    .arg(c.text_scale, 0, 'f', 4));
  }
}

}  // namespace
}  // namespace kivovpn::app::testing
