// The connection page on the real controller, a healthy desktop and the local account service:
// what the status panel and the summary show as the tunnel comes up, the clock in virtual time,
// the subscription hero and its action, the panel's colours, and the page in both themes and
// three languages through the layout audit, with its shots in the build folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QAccessible>
#include <QColor>
#include <QGuiApplication>
#include <QHostAddress>
#include <QQuickItem>
#include <QString>
#include <QTcpServer>
#include <QTest>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/runtime/testing/loop_turns.h"
#include "app/ui/testing/layout_audit.h"
#include "app/ui/testing/ui_scene.h"
#include "tools/account-service/account_state.h"

namespace kivovpn::app::testing {
namespace {

using namespace std::chrono_literals;

// Seeds the account service with a single location, enough for any test that just needs somewhere
// to connect. Several tests wait for the text "Paris 1" and for the flag of FR, so changing the
// display name or the country code here breaks their expectations too.
void Paris(account_service::AccountState& state) {
  state.AddLocation(
      {.id = "fr-par-1", .city = "Paris", .country_code = "FR", .display_name = "Paris 1"});
}

// KIVOVPN_CONNECTION_FIXTURES has to be a string literal, because it is joined to "/" at compile
// time. Fixture("PageAlone.qml") gives the file URL of that name directly under the fixture
// folder.
QUrl Fixture(const char* name) {
  return QUrl::fromLocalFile(QStringLiteral(KIVOVPN_CONNECTION_FIXTURES "/") +
                             QString::fromLatin1(name));
}

// Returns the options by value so that a test can still change them, for instance by setting
// `desktop`, before it builds the scene. A test that needs other locations passes its own seeding
// function in place of Paris.
UiSceneOptions SignedIn(std::function<void(account_service::AccountState&)> accounts = Paris) {
  return {.accounts = std::move(accounts), .signed_in = true};
}

// A value that does not convert to a string comes back empty, so a comparison with an expected
// text fails rather than throws.
QString Text(const UiScene& scene, std::string_view name) {
  return scene.Read(name, "text").toString();
}

// Needs exactly one item of that name. With none or with two it answers false, so a false result
// also covers an item that was never created. The count comes first, so the property is read only
// when the name is unambiguous.
bool Visible(const UiScene& scene, std::string_view name) {
  return scene.FindAll(name).size() == 1 && scene.Read(name, "visible").toBool();
}

// The page is there and shows `title`.
::testing::AssertionResult Shows(UiScene& scene, const QString& title) {
  // Polls rather than compares once, because the page follows the controller with a delay. The
  // count guards the read: the title may not exist yet on the first polls.
  if (scene.WaitUntil([&] {
        return scene.FindAll("connection-title").size() == 1 &&
               Text(scene, "connection-title") == title;
      })) {
    return ::testing::AssertionSuccess();
  }
  // The title is read again after the wait gave up, so the message names what stands there at the
  // end. "nothing" covers both a missing title and several of them.
  return ::testing::AssertionFailure() << "the panel shows \""
                                       << (scene.FindAll("connection-title").size() == 1
                                               ? Text(scene, "connection-title").toStdString()
                                               : std::string("nothing"))
                                       << "\", not \"" << title.toStdString() << "\"";
}

::testing::AssertionResult Connect(UiScene& scene) {
  // The same button connects and disconnects, so the caller must start from the disconnected
  // state. A refused click is returned as it is, which keeps its own explanation in the test's
  // output.
  if (auto clicked = scene.Click("connection-primary-action"); !clicked) return clicked;
  if (!scene.WaitUntil([&] { return scene.controller().vpn_status() == VpnStatus::kConnected; })) {
    return ::testing::AssertionFailure() << "not connected";
  }
  // The controller reaches kConnected before the page is sure to show it. Waiting for the title as
  // well lets callers read the page's texts straight after. The title is French, so this helper
  // fits French scenes only.
  return Shows(scene, "Protégé");
}

// Gives the box in scene coordinates, which is what the pixel checks and the comparisons between
// items need. A missing item gives an empty box at the origin: PaintsIn then finds nothing, but a
// comparison of edges would quietly work with zeros.
QRectF RectOf(UiScene& scene, std::string_view name) {
  QQuickItem* item = scene.FindItem(name);
  return item ? item->mapRectToScene(QRectF(0, 0, item->width(), item->height())) : QRectF();
}

// Whether any pixel of the item's box in the grab is `colour`.
bool PaintsIn(const QImage& image, const QRectF& box, QColor colour) {
  // The casts cut the fraction off: a box from 10.4 to 20.6 is scanned over pixels 10 to 19. An
  // empty box runs no iteration and ends in false.
  for (int y = int(box.top()); y < int(box.bottom()); ++y) {
    for (int x = int(box.left()); x < int(box.right()); ++x) {
      // Half a pixel is added to aim at the pixel's centre: pixel 10 is sampled at 10.5, away from
      // the border with its neighbour.
      const QColor pixel = LayoutAudit::ColourAt(image, QPointF(x + 0.5, y + 0.5));
      // Each channel may differ by 2, so an expected red of 102 accepts 100 to 104. Blended edges
      // of the glyphs fall outside that, which is why one matching pixel is enough and no share of
      // the box is asked for.
      if (std::abs(pixel.red() - colour.red()) <= 2 &&
          std::abs(pixel.green() - colour.green()) <= 2 &&
          std::abs(pixel.blue() - colour.blue()) <= 2) {
        return true;
      }
    }
  }
  return false;
}

// One scene goes through disconnected, connected and disconnected again, so each block depends on
// the state the block before it left.
TEST(ConnectionPage, QuickConnectProtectsAndTheClockCountsInVirtualTime) {
  UiScene scene(SignedIn());
  ASSERT_TRUE(scene.ready());
  ASSERT_TRUE(Shows(scene, "Non protégé"));
  EXPECT_EQ(Text(scene, "pageTitle"), "Connexion VPN");
  EXPECT_TRUE(Visible(scene, "pageSubtitle"));
  EXPECT_EQ(Text(scene, "connection-primary-action"), "Connexion rapide");
  // The location's name can arrive after the title. It is waited for first because the flag is
  // then checked once, without a wait of its own.
  ASSERT_TRUE(
      scene.WaitUntil([&] { return Text(scene, "connection-location-name") == "Paris 1"; }));
  EXPECT_TRUE(Visible(scene, "country-flag-FR"));
  EXPECT_FALSE(Visible(scene, "connection-duration"));
  // No connection time, no clock.
  EXPECT_FALSE(scene.Read("connection-view", "ticking").toBool());
  scene.Shoot("kivovpn_connection_state_disconnected.png");

  ASSERT_TRUE(Connect(scene));
  EXPECT_FALSE(Visible(scene, "pageSubtitle"));
  EXPECT_EQ(Text(scene, "connection-primary-action"), "Déconnecter");
  EXPECT_EQ(Text(scene, "connection-protocol-text"), "Protocole VPN : WireGuard");
  ASSERT_TRUE(scene.WaitUntil([&] { return Visible(scene, "connection-duration"); }));
  EXPECT_TRUE(scene.Read("connection-view", "ticking").toBool());

  // Connected 59 min 59 s ago: one tick of the virtual clock later the strip reads an hour.
  scene.controller().SetConnectedAt(scene.rig().clock.UtcMicroseconds() - 3599'000'000);
  // 3,599,000,000 microseconds are 3,599 s, hence 59:59. The signal is emitted by hand so that the
  // page is told to read the new time whatever the setter itself announces.
  emit scene.controller().changed();
  ASSERT_TRUE(scene.WaitUntil(
      [&] { return Text(scene, "connection-duration-text") == "Durée de connexion : 59:59"; }));
  // Moves the virtual timers by one second without sleeping. The duration becomes 3,600 s, the
  // exact point where the text passes from minutes and seconds to 1:00:00.
  scene.rig().timers.Advance(1s);
  EXPECT_TRUE(scene.WaitUntil(
      [&] { return Text(scene, "connection-duration-text") == "Durée de connexion : 1:00:00"; }));
  scene.Shoot("kivovpn_connection_state_connected.png");

  // The title takes the status colour; the panel stays dark in the light theme.
  const QImage image = scene.Grab();
  EXPECT_TRUE(PaintsIn(image, RectOf(scene, "connection-title"), QColor(0x66, 0xD9, 0xAA)));
  const QRectF hero = RectOf(scene, "connection-hero");
  // The sample lies 12 units inside the corner, on the panel's background and clear of its edge.
  // Lightness runs from 0 to 255, so below 40 is a dark colour.
  EXPECT_LT(LayoutAudit::ColourAt(image, hero.topLeft() + QPointF(12, 12)).lightness(), 40);

  // Pressed again it disconnects, and the clock stops with the connection.
  ASSERT_TRUE(scene.Click("connection-primary-action"));
  ASSERT_TRUE(Shows(scene, "Non protégé"));
  // The title has been waited for, but these two are read at once: the clock must have gone by the
  // time the panel says it is disconnected.
  EXPECT_FALSE(Visible(scene, "connection-duration"));
  EXPECT_FALSE(scene.Read("connection-view", "ticking").toBool());
}

// Counts by adding each comparison as 0 or 1. The match is exact, so "connect" does not count
// "isConnected". The total includes the calls made during start-up, so tests compare a count from
// before an action with one from after it.
size_t CallsOf(const ScriptedChannelEnd& end, std::string_view method) {
  size_t count = 0;
  for (const ScriptedChannelEnd::Call& call : end.calls()) count += call.method == method;
  return count;
}

// Every read that could tell the tunnel's state fails, so the page has to admit that it does not
// know, show the error's code and offer to read again.
TEST(ConnectionPage, AFailedVerificationNamesTheWindowsErrorAndRetriesTheVerification) {
  UiSceneOptions options = SignedIn();
  options.desktop = [](HealthyDesktop&, ControllerTestRig& rig) {
    // The details travel as typed values: the code is an explicit int64_t, and the 5 given here is
    // the one expected on the notice's last line.
    const ScriptedAnswer failure = ScriptedAnswer::Error(
        "broker_response_timeout", "No answer in time.",
        codec::TypedValueMap{{"stage", "broker_response"}, {"win32_error", int64_t{5}}});
    // Two channels by three reads make six scripted failures. If one channel still answered, the
    // controller would have something to go by and the state might not stay unknown.
    for (ScriptedChannelEnd* end : {&rig.wireguard, &rig.openvpn}) {
      for (const char* read :
           {"isConnected", "networkProtectionStatus", "isNetworkProtectionActive"}) {
        end->Script(read, failure);
      }
    }
  };
  UiScene scene(options);
  ASSERT_TRUE(scene.ready());
  ASSERT_TRUE(Shows(scene, "État VPN inconnu"));
  EXPECT_EQ(Text(scene, "connection-primary-action"), "Réessayer");
  ASSERT_TRUE(scene.WaitUntil([&] { return Visible(scene, "connection-message-notice"); }));
  // Only the end of the message is compared, so the explanation above the code can be reworded
  // without touching this test.
  const QString notice = scene.Read("connection-message-notice", "shownMessage").toString();
  EXPECT_TRUE(notice.endsWith("\nCode Windows : 5")) << notice.toStdString();
  EXPECT_EQ(scene.Read("connection-message-notice", "shownTitle").toString(), "À vérifier");
  scene.Shoot("kivovpn_connection_state_verification_failed.png");

  // "Réessayer" reads the state again; it connects nothing.
  ASSERT_TRUE(
      scene.WaitUntil([&] { return scene.Read("connection-primary-action", "enabled").toBool(); }));
  // Both counts are taken once the button is enabled and just before the click, so the reads of
  // start-up cannot pass for the retry.
  const size_t reads = CallsOf(scene.rig().wireguard, "isConnected");
  const size_t connects =
      CallsOf(scene.rig().wireguard, "connect") + CallsOf(scene.rig().openvpn, "connect");
  ASSERT_TRUE(scene.Click("connection-primary-action"));
  // The new read is awaited before the end of the verification. The other way round, "not running"
  // could hold before the retry had even begun.
  EXPECT_TRUE(
      scene.WaitUntil([&] { return CallsOf(scene.rig().wireguard, "isConnected") > reads; }));
  EXPECT_TRUE(scene.WaitUntil([&] { return !scene.controller().runtimeVerificationRunning(); }));
  // Adds up both protocols, so a connection attempt on either channel would show. It is checked
  // last, when the retry has ended and had its chance to connect.
  EXPECT_EQ(CallsOf(scene.rig().wireguard, "connect") + CallsOf(scene.rig().openvpn, "connect"),
            connects);
}

TEST(ConnectionPage, ARuntimeOfAnotherSessionDisablesBothButtons) {
  UiSceneOptions options = SignedIn();
  options.desktop = [](HealthyDesktop&, ControllerTestRig& rig) {
    // The first two arguments say that neither the protection nor its kill switch is on; the third
    // marks the runtime as another session's. Only the OpenVPN channel says so, and that must be
    // enough to lock the page.
    rig.openvpn.Script("networkProtectionStatus",
                       ScriptedAnswer::Value(ProtectionStatusValue(false, false, true)));
  };
  UiScene scene(options);
  ASSERT_TRUE(scene.ready());
  ASSERT_TRUE(scene.WaitUntil([&] { return scene.controller().RuntimeOwnedByAnotherUser(); }));
  ASSERT_TRUE(
      scene.WaitUntil([&] { return scene.FindAll("connection-primary-action").size() == 1; }));
  EXPECT_FALSE(scene.Read("connection-primary-action", "enabled").toBool());
  EXPECT_FALSE(scene.Read("connection-location-action", "enabled").toBool());
  // The click has to report a failure because the button is disabled. The section is then compared
  // as well, to show that nothing got through to the controller.
  EXPECT_FALSE(scene.Click("connection-location-action"));
  EXPECT_EQ(scene.controller().selected_section(), AppSection::kConnection);
}

TEST(ConnectionPage, TheLocationButtonOpensTheLocations) {
  UiScene scene(SignedIn());
  ASSERT_TRUE(scene.ready());
  ASSERT_TRUE(Shows(scene, "Non protégé"));
  // The counterpart of the disabled case above: here the same button takes the click, and the
  // controller's section changes from the connection to the locations.
  ASSERT_TRUE(scene.Click("connection-location-action"));
  EXPECT_TRUE(scene.WaitUntil(
      [&] { return scene.controller().selected_section() == AppSection::kLocations; }));
}

TEST(ConnectionPage, SignedOutQuickConnectAsksForASignInThatResumes) {
  // The page is loaded alone from a fixture whose root item records the sign-in requests, so the
  // test can read them as properties. `signed_in` is not set, unlike in SignedIn().
  UiScene scene({.component = Fixture("PageAlone.qml"), .accounts = Paris});
  ASSERT_TRUE(scene.ready());
  ASSERT_TRUE(Shows(scene, "Non protégé"));
  EXPECT_EQ(Text(scene, "connection-primary-action"), "Connexion rapide");
  const size_t connects = CallsOf(scene.rig().wireguard, "connect");
  ASSERT_TRUE(scene.Click("connection-primary-action"));
  // Waits for exactly one request, then checks that it asked for the connection to be resumed.
  // Once it has come the click has been handled, so the unchanged connect count below means
  // something.
  ASSERT_TRUE(
      scene.WaitUntil([&] { return scene.item()->property("signInRequests").toInt() == 1; }));
  EXPECT_TRUE(scene.item()->property("lastResume").toBool());
  EXPECT_EQ(CallsOf(scene.rig().wireguard, "connect"), connects);
  EXPECT_EQ(scene.controller().vpn_status(), VpnStatus::kDisconnected);
}

TEST(ConnectionPage, UntilStartUpEndsThePanelIsGreyWithNoActionAndNoSubtitle) {
  UiSceneOptions options = {.component = Fixture("PageAlone.qml"), .accounts = Paris};
  // Start-up cannot end before the held answers are released further down, so the scene must not
  // wait for it while it is being built.
  options.await_start_up = false;
  options.desktop = [](HealthyDesktop& desktop, ControllerTestRig& rig) {
    // The tunnel's state, which start-up reads, comes only when the test lets it.
    desktop.FailFrom(rig.wireguard, ScriptedAnswer::Late(), rig.wireguard.calls().size());
  };
  // The call count taken in the hook above is the number of calls already made, so holding starts
  // with the next one and the earlier answers stand.
  UiScene scene(options);
  ASSERT_TRUE(scene.ready());
  ASSERT_TRUE(Shows(scene, "Vérification de la protection…"));
  EXPECT_FALSE(scene.controller().initialized());
  EXPECT_FALSE(scene.Read("connection-primary-action", "enabled").toBool());
  EXPECT_FALSE(scene.Click("connection-primary-action"));
  EXPECT_FALSE(Visible(scene, "pageSubtitle"));
  const QImage image = scene.Grab();
  EXPECT_TRUE(PaintsIn(image, RectOf(scene, "connection-title"), QColor(0xB8, 0xC4, 0xCC)));
  scene.Shoot("kivovpn_connection_state_starting.png");

  // Once the state comes, start-up ends and the page is the disconnected one.
  scene.desktop().FailFrom(scene.rig().wireguard, ScriptedAnswer::Late(),
                           std::numeric_limits<size_t>::max());
  // Released only after the threshold has been moved to a count no call reaches. Released first,
  // the calls that follow would be held in turn and start-up would stall again.
  scene.desktop().ReleaseHeld();
  ASSERT_TRUE(scene.WaitUntil([&] { return scene.controller().initialized(); }));
  ASSERT_TRUE(Shows(scene, "Non protégé"));
  EXPECT_TRUE(
      scene.WaitUntil([&] { return scene.Read("connection-primary-action", "enabled").toBool(); }));
  EXPECT_TRUE(Visible(scene, "pageSubtitle"));
  // The start-up's update check, joined so that no request outlives the scene.
  RunTask(scene.controller().updates().CheckForUpdates());
}

TEST(ConnectionPage, ALocationsNameIsShownAsItIs) {
  // Were the name read as markup, its picture would be fetched from here.
  QTcpServer server;
  // With no port given the system picks a free one, so tests running side by side do not collide.
  // Listening has to come before the markup is built, since serverPort() is 0 until then.
  ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
  const std::string markup =
      "<b>x</b><img src=\"http://127.0.0.1:" + std::to_string(server.serverPort()) + "/\">";
  // The lambda refers to `markup`, which is declared before the scene and so outlives it, as the
  // server does. City and display name both carry the markup, so the test holds whichever of them
  // the page shows.
  UiScene scene(SignedIn([&](account_service::AccountState& state) {
    state.AddLocation({.id = "mk-1", .city = markup, .country_code = "FR", .display_name = markup});
  }));
  ASSERT_TRUE(scene.ready());
  ASSERT_TRUE(Shows(scene, "Non protégé"));
  const QString shown = QString::fromStdString(markup);
  ASSERT_TRUE(scene.WaitUntil([&] { return Text(scene, "connection-location-name") == shown; }));
  // Qt's default text format guesses from the content and would treat these tags as markup.
  // Comparing the text alone would not reveal that, because the property keeps the raw string
  // either way.
  EXPECT_EQ(scene.Read("connection-location-name", "textFormat").toInt(), Qt::PlainText);
  // Connected, the tunnel's location is named the same way.
  ASSERT_TRUE(Connect(scene));
  EXPECT_EQ(Text(scene, "connection-location-name"), shown);
  // A condition that never holds turns the wait into a pause of 300 ms with the event loop
  // running. The absence of a request has no signal to wait for, so a fetch is given time to
  // arrive before the server is asked.
  scene.WaitUntil([] { return false; }, 300ms);
  EXPECT_FALSE(server.hasPendingConnections());
}

TEST(ConnectionPage, AServerChangeFromAServerNoLongerListedReadsAsInProgressAndOnce) {
  // OpenVPN servers: a change between them is the service's server change.
  UiScene scene(SignedIn([](account_service::AccountState& state) {
    state.AddLocation({.id = "fr-par-1",
                       .city = "Paris",
                       .country_code = "FR",
                       .display_name = "Paris 1",
                       .protocols = {"openvpn"}});
    state.AddLocation({.id = "fr-lyo-1",
                       .city = "Lyon",
                       .country_code = "FR",
                       .display_name = "Lyon 1",
                       .protocols = {"openvpn"}});
  }));
  ASSERT_TRUE(scene.ready());
  ASSERT_TRUE(Shows(scene, "Non protégé"));
  // Chosen before any location is picked, because both servers offer "openvpn" only.
  RunTask(scene.controller().SetProtocolPreference(VpnProtocolPreference::kOpenVpn));
  ASSERT_FALSE(scene.controller().locations().empty());
  // A copy rather than a reference into the controller's list, so it stays valid when the list
  // changes.
  const Location first = scene.controller().locations().front();
  // With no tunnel up, preparing a change merely selects the location. The same call once
  // connected, further down, asks for a confirmation instead.
  ASSERT_EQ(RunTask(scene.controller().PrepareLocationChange(first)),
            LocationChangePreparation::kSelectedLocally);
  ASSERT_TRUE(scene.WaitUntil([&] { return scene.controller().selected_location().has_value(); }));
  // The id is read back from the controller rather than assumed, as the test does not depend on
  // which of the two servers comes first.
  const std::string source = scene.controller().selected_location()->id;
  ASSERT_TRUE(Connect(scene));
  // The tunnel's server leaves the catalogue: the change away from it cannot name it.
  scene.service().service().State().RemoveLocation(source);
  // Removing the server from the service is not enough: the controller has its own list until it
  // refreshes. One location then remains, so front() is the other server whichever was chosen
  // first.
  RunTask(scene.controller().RefreshLocations());
  ASSERT_EQ(scene.controller().locations().size(), 1u);
  const Location target = scene.controller().locations().front();
  ASSERT_EQ(RunTask(scene.controller().PrepareLocationChange(target)),
            LocationChangePreparation::kConfirmationRequired);

  // What the page shows at each notification of the change.
  struct Seen {
    std::string progress;
    std::string message;
    QString migration;
    // Whether the notice for the controller's message was visible, as opposed to the one for the
    // server change whose text is in `migration`.
    bool lower_shown;
  };
  std::vector<Seen> seen;
  // Connected before the change starts, so its first step is recorded too. The values are copied
  // at each notification because the steps pass and cannot be read back afterwards.
  QObject::connect(&scene.controller(), &AppController::changed, [&] {
    // Notifications outside the change carry no progress and are left out, which also guarantees a
    // value for the dereference below.
    if (!scene.controller().migration_progress()) return;
    seen.push_back({*scene.controller().migration_progress(),
                    scene.controller().message().value_or(std::string()),
                    Visible(scene, "connection-migration-notice")
                        ? scene.Read("connection-migration-notice", "shownMessage").toString()
                        : QString(),
                    Visible(scene, "connection-message-notice")});
  });
  // The task is kept instead of being run to its end here: it waits on the virtual clock, which
  // only moves in the loop further down, so waiting for it now would never finish.
  QCoro::Task<> change = scene.controller().ConfirmPreparedLocationChange();
  // Compared character for character, typographic apostrophe and ellipsis included. It is the
  // controller's text for a server it cannot name, and the page must put its own sentence in its
  // place.
  const std::string unnamed = "Retrait de l’accès à le serveur VPN…";
  // The first poll waits for the virtual clock: the change stays at its first step meanwhile.
  ASSERT_TRUE(scene.WaitUntil([&] { return scene.controller().migration_progress() == unnamed; }));
  // The controller's message says what the server change says: one notice says it.
  scene.rig().peer.SetMessage(unnamed);
  // The notification follows the new message so that the page reads it. The same pair is repeated
  // with no message afterwards, so the planted text does not stay for the rest of the change.
  scene.rig().peer.Notify();
  EXPECT_EQ(scene.Read("connection-migration-notice", "shownMessage").toString(),
            "Changement de serveur en cours…");
  EXPECT_FALSE(Visible(scene, "connection-message-notice"));
  scene.rig().peer.SetMessage(std::nullopt);
  scene.rig().peer.Notify();
  // The polls come on the virtual clock, until the change ends.
  ASSERT_TRUE(scene.WaitUntil([&] {
    // The condition moves the clock itself: each time it is evaluated one more virtual second
    // passes and the next poll falls due. The task being ready is not enough to stop, as the
    // controller must also have left the migration and its busy state.
    scene.rig().timers.Advance(1s);
    return change.isReady() && !scene.controller().LocationMigrationActive() &&
           !scene.controller().IsBusy();
  }));
  const auto unnamed_seen =
      std::find_if(seen.begin(), seen.end(), [&](const Seen& s) { return s.progress == unnamed; });
  // Without this the loop below could pass on an empty record, or on one that never held the step
  // in question.
  ASSERT_NE(unnamed_seen, seen.end());
  EXPECT_EQ(unnamed_seen->migration, "Changement de serveur en cours…");
  bool named_seen = false;
  for (const Seen& s : seen) {
    // No notice shows the unnamed text, and none says the change's text twice.
    EXPECT_NE(s.migration.toStdString(), unnamed);
    // Only a message equal to the progress must be hidden. A message that says something else may
    // stand beside the change's notice.
    if (s.message == s.progress) {
      EXPECT_FALSE(s.lower_shown) << s.progress;
    }
    // A server it can name reads as it is.
    if (s.progress == "Activation sur " + target.display_name + "…") {
      named_seen = true;
      EXPECT_EQ(s.migration.toStdString(), s.progress);
    }
  }
  EXPECT_TRUE(named_seen);
}

TEST(ConnectionPage, ConnectedWithoutAKnownLocationShowsThePin) {
  UiSceneOptions options = SignedIn();
  options.desktop = [](HealthyDesktop&, ControllerTestRig& rig) {
    // The tunnel is up when the application starts, and nothing says where to.
    rig.wireguard.Script("isConnected", ScriptedAnswer::Value(true));
  };
  UiScene scene(options);
  ASSERT_TRUE(scene.ready());
  ASSERT_TRUE(Shows(scene, "Protégé"));
  // Paris is the one location in the catalogue, yet the page must not present it as the tunnel's:
  // a tunnel found already up does not say where it leads.
  EXPECT_EQ(Text(scene, "connection-location-name"), "Emplacement du tunnel non confirmé");
  EXPECT_TRUE(Visible(scene, "connection-location-pin"));
  EXPECT_TRUE(scene.FindAll("country-flag-FR").empty() || !Visible(scene, "country-flag-FR"));
  scene.Shoot("kivovpn_connection_state_connected_unknown_location.png");
}

// Shoots the page once in each status it passes through while `done` does not hold, answering
// the held native calls one by one.
void ShootEachStatusUntil(UiScene& scene, std::set<VpnStatus>& shot,
                          const std::function<bool()>& done) {
  // The bound keeps a connection that never arrives from hanging the test: 200 steps of up to 50
  // ms make about 10 s, plus 100 ms for each pause before a shot. The function reports nothing, so
  // the caller has to check the status it wanted.
  for (int step = 0; step < 200 && !done(); ++step) {
    const VpnStatus status = scene.controller().vpn_status();
    // A status already in `shot` is passed over, so callers can exclude one by inserting it
    // beforehand. One whose verification is still pending is left for a later step.
    if (!shot.contains(status) && !scene.controller().runtimeVerificationPending()) {
      scene.WaitUntil([] { return false; }, 100ms);
      // The status may have moved on during the pause. A shot taken then would carry the name of a
      // status it does not show.
      if (scene.controller().vpn_status() == status) {
        shot.insert(status);
        // Keeps what follows the first dot of the status text: from "prefix.name" the file name
        // gets "name".
        scene.Shoot(QStringLiteral("kivovpn_connection_state_%1.png")
                        .arg(QString::fromStdString(VpnStatusText(status)).section('.', 1)));
      }
    }
    // Answering comes after the shot, because the answer is what lets the controller leave the
    // status. The short wait returns as soon as `done` holds.
    scene.desktop().ReleaseHeld();
    scene.WaitUntil(done, 50ms);
  }
}

TEST(ConnectionPage, EveryStatusOnTheWayUpAndDown) {
  UiScene scene(SignedIn());
  ASSERT_TRUE(scene.ready());
  ASSERT_TRUE(Shows(scene, "Non protégé"));
  ScriptedChannelEnd& wireguard = scene.rig().wireguard;
  // The disconnected state is put in at the start because the first test already shoots it. The
  // set is shared by the way up and the way down, so no status is shot twice.
  std::set<VpnStatus> shot = {VpnStatus::kDisconnected};
  // Every native call from now on waits until the test answers it.
  scene.desktop().FailFrom(wireguard, ScriptedAnswer::Late(), wireguard.calls().size());
  ASSERT_TRUE(scene.Click("connection-primary-action"));
  ShootEachStatusUntil(scene, shot,
                       [&] { return scene.controller().vpn_status() == VpnStatus::kConnected; });
  ASSERT_EQ(scene.controller().vpn_status(), VpnStatus::kConnected);
  // Calls still held when the status became connected are answered here; until they are, the
  // button may stay disabled and the second click would fail.
  scene.desktop().ReleaseHeld();
  ASSERT_TRUE(
      scene.WaitUntil([&] { return scene.Read("connection-primary-action", "enabled").toBool(); }));
  ASSERT_TRUE(scene.Click("connection-primary-action"));
  ShootEachStatusUntil(scene, shot,
                       [&] { return scene.controller().vpn_status() == VpnStatus::kDisconnected; });
  EXPECT_EQ(scene.controller().vpn_status(), VpnStatus::kDisconnected);
  // Reaching the end states does not prove that the passing ones were shown. These two were held
  // long enough to be shot only because the native calls waited.
  EXPECT_TRUE(shot.contains(VpnStatus::kConnecting));
  EXPECT_TRUE(shot.contains(VpnStatus::kDisconnecting));
  // Nothing waits any more, so every task ends.
  scene.desktop().FailFrom(wireguard, ScriptedAnswer::Late(), std::numeric_limits<size_t>::max());
  scene.desktop().ReleaseHeld();
}

TEST(ConnectionPage, BlockedAndFailedStatuses) {
  {
    // Each case has its own block, so the first scene and its scripted desktop are gone before the
    // second one is built.
    UiSceneOptions options = SignedIn();
    options.desktop = [](HealthyDesktop&, ControllerTestRig& rig) {
      // The kill switch holds with no tunnel up.
      rig.wireguard.Script("networkProtectionStatus",
                           ScriptedAnswer::Value(ProtectionStatusValue(true, true)));
    };
    UiScene scene(options);
    ASSERT_TRUE(scene.ready());
    ASSERT_TRUE(Shows(scene, "Trafic bloqué"));
    // No tunnel is up, yet the action is still to disconnect: there is a protection left to lift.
    EXPECT_EQ(Text(scene, "connection-primary-action"), "Déconnecter");
    const QImage image = scene.Grab();
    EXPECT_TRUE(PaintsIn(image, RectOf(scene, "connection-title"), QColor(0xFF, 0xBE, 0x70)));
    scene.Shoot("kivovpn_connection_state_blocked.png");

    // A progress text while traffic is blocked reads as the fixed one, with no action.
    scene.rig().peer.SetMessage(
        "La préparation OpenVPN continue. Le kill switch bloque le trafic jusqu’à la connexion ou "
        "une déconnexion explicite.");
    scene.rig().peer.Notify();
    ASSERT_TRUE(scene.WaitUntil([&] { return Visible(scene, "connection-message-notice"); }));
    // A text about preparation is information, not a warning, so the title differs from the "À
    // vérifier" of the failures. The shown sentence also drops the protocol's name that the
    // controller's message contains.
    EXPECT_EQ(scene.Read("connection-message-notice", "shownTitle").toString(), "Information");
    EXPECT_EQ(scene.Read("connection-message-notice", "shownMessage").toString(),
              "La préparation continue. Internet reste bloqué jusqu’à la connexion ou à l’arrêt "
              "des protections.");
    EXPECT_FALSE(scene.Read("connection-message-notice", "hasAction").toBool());
    scene.Shoot("kivovpn_connection_state_blocked_preparing.png");
  }
  {
    UiSceneOptions options = SignedIn();
    options.desktop = [](HealthyDesktop&, ControllerTestRig& rig) {
      // OpenVPN's protection holds without its kill switch: a partial protection to look at.
      rig.openvpn.Script("networkProtectionStatus",
                         ScriptedAnswer::Value(ProtectionStatusValue(true, false)));
    };
    UiScene scene(options);
    ASSERT_TRUE(scene.ready());
    ASSERT_TRUE(Shows(scene, "Connexion impossible"));
    ASSERT_TRUE(scene.WaitUntil([&] { return Visible(scene, "connection-message-notice"); }));
    EXPECT_EQ(scene.Read("connection-message-notice", "shownTitle").toString(), "À vérifier");
    const QImage image = scene.Grab();
    EXPECT_TRUE(PaintsIn(image, RectOf(scene, "connection-title"), QColor(0xFF, 0x8C, 0x85)));
    scene.Shoot("kivovpn_connection_state_error.png");
    // "Diagnostic" leads to the help section.
    QQuickItem* action =
        scene.FindItem("connection-message-notice")->findChild<QQuickItem*>("noticeAction");
    // The button is searched for inside this notice, since its object name belongs to the notice's
    // parts and does not say which notice it is in.
    ASSERT_NE(action, nullptr);
    ASSERT_TRUE(action->isVisible());
    // mouseClick takes window coordinates, so the button's centre is mapped from the item to the
    // scene first.
    QTest::mouseClick(
        &scene.window(), Qt::LeftButton, {},
        action->mapToScene(QPointF(action->width() / 2, action->height() / 2)).toPoint());
    EXPECT_TRUE(scene.WaitUntil(
        [&] { return scene.controller().selected_section() == AppSection::kHelp; }));
  }
}

TEST(ConnectionPage, AnEnrollmentIssueStandsUnderACompactPanel) {
  UiScene scene(SignedIn([](account_service::AccountState& state) {
    // The unconfirmed capacity is what sets this location apart from the one in Paris():
    // connecting to it has to end in the issue card instead of a tunnel.
    state.AddLocation({.id = "fr-par-1",
                       .city = "Paris",
                       .country_code = "FR",
                       .display_name = "Paris 1",
                       .capacity_unconfirmed = true});
  }));
  ASSERT_TRUE(scene.ready());
  ASSERT_TRUE(Shows(scene, "Non protégé"));
  EXPECT_TRUE(Visible(scene, "connection-illustration"));
  ASSERT_TRUE(
      scene.WaitUntil([&] { return Text(scene, "connection-location-name") == "Paris 1"; }));
  ASSERT_TRUE(scene.Click("connection-primary-action"));
  ASSERT_TRUE(scene.WaitUntil([&] { return Visible(scene, "device-enrollment-issue"); }));
  // The card can appear while the attempt is still finishing. Waiting for the controller to be
  // idle keeps later changes out of the measurements.
  ASSERT_TRUE(scene.WaitUntil([&] { return !scene.controller().IsBusy(); }));
  // The panel makes room for the card: no illustration, the action in its column at the end
  // (laid out on the next polish).
  EXPECT_TRUE(scene.WaitUntil([&] {
    // Both conditions are awaited together because the illustration can be hidden before the new
    // column width has been applied. Half a unit of tolerance absorbs rounding.
    return !Visible(scene, "connection-illustration") &&
           std::abs(RectOf(scene, "connection-primary-action").width() - 194) < 0.5;
  }));
  const QRectF hero = RectOf(scene, "connection-hero");
  const QRectF action = RectOf(scene, "connection-primary-action");
  EXPECT_NEAR(action.width(), 194, 0.5);
  // The action's left edge must lie past the middle of the panel: in a panel from 0 to 800 it has
  // to start beyond 400.
  EXPECT_GT(action.left(), hero.center().x());
  // The card stands below the panel with a gap of 12, less half a unit for rounding: for a panel
  // ending at 400 it may start at 411.5 at the earliest.
  EXPECT_GE(RectOf(scene, "device-enrollment-issue").top(),
            RectOf(scene, "connection-control-panel").bottom() + 12 - 0.5);
  const std::vector<std::string> faults = scene.SettledLayoutFaults();
  EXPECT_TRUE(faults.empty()) << ::testing::PrintToString(faults);
  scene.Shoot("kivovpn_connection_state_enrollment_issue.png");
}

TEST(ConnectionPage, TabReachesThePrimaryActionThenTheLocationButton) {
  UiScene scene(SignedIn());
  ASSERT_TRUE(scene.ready());
  ASSERT_TRUE(Shows(scene, "Non protégé"));
  // Keyboard focus moves only in the active window, so the Tab presses must wait until this window
  // has the focus.
  scene.window().requestActivate();
  ASSERT_TRUE(scene.WaitUntil([&] { return QGuiApplication::focusWindow() == &scene.window(); }));
  std::vector<QString> reached;
  // Thirty presses are meant to be more than enough. Should the focus come round again, a name is
  // recorded twice, which does no harm because the search below takes the first occurrence.
  for (int i = 0; i < 30; ++i) {
    scene.Key(Qt::Key_Tab);
    scene.WaitUntil([] { return false; }, 10ms);
    if (QQuickItem* focused = scene.window().activeFocusItem()) {
      reached.push_back(focused->objectName());
    }
  }
  const auto at = [&](const char* name) {
    // A name that was not reached gives the size of the list. The two assertions against that size
    // must therefore come before the comparison: a missing location button would otherwise count
    // as last and pass.
    return std::find(reached.begin(), reached.end(), QString(name)) - reached.begin();
  };
  ASSERT_LT(at("connection-primary-action"), static_cast<long>(reached.size()));
  ASSERT_LT(at("connection-location-action"), static_cast<long>(reached.size()));
  EXPECT_LT(at("connection-primary-action"), at("connection-location-action"));
}

TEST(ConnectionPage, TheStatusPanelIsOneAccessibleNode) {
  UiScene scene(SignedIn());
  ASSERT_TRUE(scene.ready());
  ASSERT_TRUE(Shows(scene, "Non protégé"));
  QQuickItem* status = scene.FindItem("connection-status");
  ASSERT_NE(status, nullptr);
  // The interface belongs to Qt's accessibility cache, so the test must not delete it.
  QAccessibleInterface* node = QAccessible::queryAccessibleInterface(status);
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->role(), QAccessible::AlertMessage);
  // Title and detail are joined by a line break into one name, so that a screen reader gets the
  // whole status from this single node.
  EXPECT_EQ(node->text(QAccessible::Name),
            "État VPN : Non protégé\nVotre trafic utilise actuellement votre connexion Internet "
            "normale.");
  // Its texts and icons are not read again on their own.
  EXPECT_EQ(node->childCount(), 0);
  // The illustration says nothing.
  QAccessibleInterface* illustration =
      QAccessible::queryAccessibleInterface(scene.FindItem("connection-illustration"));
  // Having no interface at all is accepted too, since an item unknown to accessibility is not read
  // either.
  EXPECT_TRUE(illustration == nullptr || illustration->childCount() == 0);
}

TEST(ConnectionPage, SubscriptionRequiredTurnsThePanelIntoTheAccountsWay) {
  UiScene scene(SignedIn());
  ASSERT_TRUE(scene.ready());
  // The subscription expires on the service after the scene has signed in. The page still starts
  // as plainly disconnected, and the refusal is only met when a connection is tried.
  scene.service().service().State().SetSubscription(
      UiScene::kSignedInEmail, account_service::Json{{"status", "expired"},
                                                     {"has_access", false},
                                                     {"renews_automatically", false},
                                                     {"cancel_at_period_end", false}});
  ASSERT_TRUE(Shows(scene, "Non protégé"));
  ASSERT_TRUE(
      scene.WaitUntil([&] { return Text(scene, "connection-location-name") == "Paris 1"; }));
  ASSERT_TRUE(scene.Click("connection-primary-action"));
  ASSERT_TRUE(Shows(scene, "Abonnement requis"));
  EXPECT_EQ(Text(scene, "connection-primary-action"), "Mon compte");
  // The panel itself explains the refusal, so the enrolment card must not tell it a second time.
  EXPECT_FALSE(Visible(scene, "device-enrollment-issue"));
  EXPECT_FALSE(Visible(scene, "pageSubtitle"));
  const QImage image = scene.Grab();
  EXPECT_TRUE(PaintsIn(image, RectOf(scene, "connection-title"), QColor(0xFF, 0xBE, 0x70)));
  scene.Shoot("kivovpn_connection_state_subscription_required.png");

  // "Mon compte" leads to the account's dialog.
  ASSERT_TRUE(scene.Click("connection-primary-action"));
  EXPECT_TRUE(scene.WaitUntil([&] {
    return scene.FindAll("accountDialog").size() == 1 &&
           scene.Read("accountDialog", "visible").toBool();
  }));
  // Let the dialog's subscription request end before the scene goes.
  EXPECT_TRUE(scene.WaitUntil([&] { return !scene.controller().isLoadingSubscription(); }));
}

TEST(ConnectionPage, MainStatesInBothThemesAndThreeLanguages) {
  struct Language {
    AppLanguage language;
    const char* code;
  };
  const Language languages[] = {
      {AppLanguage::kFrench, "fr"}, {AppLanguage::kEnglish, "en"}, {AppLanguage::kArabic, "ar"}};
  // Two themes, three languages and two states give twelve shots, with the state, theme and
  // language in each name so that none overwrites another.
  for (ThemeMode theme : {ThemeMode::kLight, ThemeMode::kDark}) {
    // Keeps the French scene alive until the Arabic one is compared with it. It is declared inside
    // the theme loop, so both scenes of a comparison have the same theme. French must therefore
    // stay before Arabic in `languages`.
    std::unique_ptr<UiScene> french;
    for (const Language& language : languages) {
      UiSceneOptions options = SignedIn();
      options.theme = theme;
      options.language = language.language;
      auto owned = std::make_unique<UiScene>(options);
      UiScene& scene = *owned;
      ASSERT_TRUE(scene.ready());
      ASSERT_TRUE(scene.WaitUntil([&] { return scene.FindAll("connection-title").size() == 1; }));
      ASSERT_TRUE(scene.WaitUntil([&] {
        return !Text(scene, "connection-location-name").isEmpty() &&
               scene.Read("country-flag-FR", "visible").toBool();
      }));
      // Disconnected comes first because the connected pass starts from it with a click. The scene
      // leaves this loop connected, which is the state in the grab below.
      for (bool connected : {false, true}) {
        if (connected) {
          ASSERT_TRUE(scene.Click("connection-primary-action"));
          ASSERT_TRUE(scene.WaitUntil([&] {
            return scene.controller().vpn_status() == VpnStatus::kConnected &&
                   Visible(scene, "connection-duration");
          }));
        }
        scene.WaitUntil([] { return false; }, 150ms);
        const std::vector<std::string> faults = scene.SettledLayoutFaults();
        EXPECT_TRUE(faults.empty()) << language.code << ": " << ::testing::PrintToString(faults);
        scene.Shoot(QStringLiteral("kivovpn_connection_%1_%2_%3.png")
                        .arg(connected ? "connected" : "disconnected",
                             theme == ThemeMode::kDark ? "dark" : "light", language.code));
      }
      // The panel is dark whatever the theme.
      const QImage image = scene.Grab();
      EXPECT_LT(
          LayoutAudit::ColourAt(image, RectOf(scene, "connection-hero").topLeft() + QPointF(12, 12))
              .lightness(),
          40);
      // Disconnects again so that the French and the Arabic scene are both disconnected when their
      // positions are compared.
      ASSERT_TRUE(scene.Click("connection-primary-action"));
      ASSERT_TRUE(scene.WaitUntil(
          [&] { return scene.controller().vpn_status() == VpnStatus::kDisconnected; }));
      if (language.language == AppLanguage::kFrench) {
        // Moving the pointer does not move the scene itself, so the reference `scene` remains
        // valid. The English scene is not kept and ends with its iteration.
        french = std::move(owned);
      } else if (language.language == AppLanguage::kArabic) {
        // Arabic mirrors French: each keyed item starts where French's does, from the other side.
        scene.WaitUntil([] { return false; }, 150ms);
        // In windows 1100 wide, an item starting 24 from the left in French has to end at 1076 in
        // Arabic, 24 from the right.
        EXPECT_THAT(
            LayoutAudit::MirroringFaults(
                french->window(), scene.window(),
                {"connection-status-icon", "connection-title", "connection-detail",
                 "connection-primary-action", "connection-illustration", "connection-location-tile",
                 "connection-location-name", "connection-location-action", "connection-protocol"}),
            ::testing::IsEmpty());
      }
    }
  }
}

TEST(ConnectionPage, NarrowAndScaledPanelsKeepTheirTexts) {
  struct Case {
    int width;
    double text_scale;
    bool illustrated;
    // Whether the location button shares the row of the location's name; when false it stands
    // below it.
    bool button_beside;
  };
  // The body is the window less the sidebar (220) on a wide window; the card sits in the page's
  // padding (24 on each side).
  const Case cases[] = {
      {1100, 1, true, true},
      {1100, 18.0 / 14.0, false, true},
      {720, 1, false, true},
      {600, 1, false, false},
  };
  for (const Case& c : cases) {
    UiSceneOptions options = SignedIn();
    options.width = c.width;
    options.text_scale = c.text_scale;
    UiScene scene(options);
    ASSERT_TRUE(scene.ready());
    ASSERT_TRUE(Shows(scene, "Non protégé"));
    ASSERT_TRUE(
        scene.WaitUntil([&] { return Text(scene, "connection-location-name") == "Paris 1"; }));
    scene.WaitUntil([] { return false; }, 150ms);
    const double panel = RectOf(scene, "connection-control-panel").width();
    const double s = std::max(1.0, c.text_scale);
    // The panel needs 700 units for the illustration, multiplied by the text scale. A window of
    // 1100 leaves 1100 - 220 - 48 = 832: enough at scale 1, too little at 18/14, where 900 are
    // needed. A window of 720 leaves at most 672, under the limit even without the sidebar.
    EXPECT_EQ(Visible(scene, "connection-illustration"), panel >= 700 * s) << c.width;
    // The rule above would still agree with itself if the panel's width changed unnoticed. The
    // fixed expectation of the case catches that.
    EXPECT_EQ(Visible(scene, "connection-illustration"), c.illustrated) << c.width << " " << panel;
    const QRectF button = RectOf(scene, "connection-location-action");
    const QRectF name = RectOf(scene, "connection-location-name");
    // The button counts as beside the name when it starts above the name's bottom edge: for a name
    // from 300 to 320, a top of 310 is beside and 328 is below.
    EXPECT_EQ(button.top() < name.bottom(), c.button_beside) << c.width;
    // The sidebar's labels are the shell's own to fit.
    const std::vector<std::string> faults = scene.SettledLayoutFaults(LayoutAudit({"navLabel"}));
    EXPECT_TRUE(faults.empty()) << c.width << ": " << ::testing::PrintToString(faults);
    // The scale is written with two decimals, 1.00 or 1.29, which keeps apart the two shots of the
    // same width of 1100.
    scene.Shoot(QStringLiteral("kivovpn_connection_width_%1_scale_%2.png")
                    .arg(c.width)
                    .arg(c.text_scale, 0, 'f', 2));
  }
}

}  // namespace
}  // namespace kivovpn::app::testing
