// The locations page on the real controller, the scripted desktop client and the local account
// service, in a real window: browsing down and back, a refresh that drops the open place, what can
// be chosen, how a choice ends (selected, confirmed, refused), the search and the favourites, the
// flags, service texts shown as plain text, what assistive technology hears, the keyboard, the
// width and text-scale limits, and the shots through the layout audit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QAbstractItemModel>
#include <QAccessible>
#include <QGuiApplication>
#include <QHostAddress>
#include <QMetaObject>
#include <QQuickItem>
#include <QTcpServer>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/runtime/testing/loop_turns.h"
#include "app/ui/testing/layout_audit.h"
#include "app/ui/testing/every_look.h"
#include "app/ui/testing/ui_scene.h"
#include "tools/account-service/account_state.h"

namespace kivovpn::app::testing {
namespace {

using account_service::RouteFault;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using A = ScriptedAnswer;

// Every location of these scenes offers OpenVPN: without it on this computer, none is to blame.
constexpr char kNoOpenVpn[] = "OpenVPN indisponible";

// The members are borrowed pointers: copying a Seed copies no text, so the strings behind it must
// live for as long as a scene may still read them.
struct Seed {
  const char* id;
  const char* city;
  const char* country;
  const char* name;
};

// Paris with two servers, Lyon with one, Frankfurt with two, one server in the United States, one
// under a code that is no country and one in a country without a drawn flag.
const std::vector<Seed>& Catalogue() {
  // The order matters as well as the content: the favourites test takes nyc-1 as element 5 of the
  // controller's locations. Adding, removing or moving an entry also changes the counts and row
  // lists the tests expect.
  static const std::vector<Seed> seeds = {
      {"par-1", "Paris", "FR", "Paris 1"},         {"par-2", "Paris", "FR", "Paris 2"},
      {"lyo-1", "Lyon", "FR", "Lyon 1"},           {"fra-1", "Frankfurt", "DE", "Frankfurt 1"},
      {"fra-2", "Frankfurt", "DE", "Frankfurt 2"}, {"nyc-1", "New York", "US", "New York 1"},
      {"xx1-1", "Nowhere", "XX1", "Nowhere 1"},    {"sao-1", "Sao Paulo", "BR", "Sao Paulo 1"},
  };
  return seeds;
}

// Builds the options of a signed-in scene whose account service holds the given seeds. A test may
// still change the width, text scale, theme or language before it makes the scene.
UiSceneOptions Options(std::vector<Seed> seeds = Catalogue()) {
  UiSceneOptions options;
  options.signed_in = true;
  options.reduced_motion = true;
  // The callback runs after this function has returned, so it holds its own copy of the vector.
  // The texts the seeds point to are still shared with the caller.
  options.accounts = [seeds](account_service::AccountState& state) {
    for (const Seed& seed : seeds) state.AddLocation({seed.id, seed.city, seed.country, seed.name});
  };
  return options;
}

QObject* List(const UiScene& scene) { return scene.Find("locationList"); }

// Asks the list for its model on each call and gives null when there is no list or its model is of
// another type. Callers that use the result directly rely on OpenPage having succeeded first.
QAbstractItemModel* Rows(const UiScene& scene) {
  QObject* list = List(scene);
  return list ? qobject_cast<QAbstractItemModel*>(list->property("model").value<QObject*>())
              : nullptr;
}

// A control inside a row, once the list placed its items.
::testing::AssertionResult ClickInList(UiScene& scene, std::string_view name) {
  // Runs the list's pending layout now, so that a row which has just entered the model already has
  // its item, and the control inside it, when the click looks for it.
  QMetaObject::invokeMethod(List(scene), "forceLayout");
  return scene.Click(name);
}

// Reads the model and not the drawn items, so rows scrolled out of view are included, in the order
// the list shows them.
std::vector<std::string> Keys(const UiScene& scene) {
  std::vector<std::string> keys;
  QAbstractItemModel* rows = Rows(scene);
  // Finds the role's number by its name, which spares the test the model's C++ role constants. An
  // unknown name would give 0, Qt's display role, and not an error.
  const int key_role = rows->roleNames().key("rowKey");
  for (int row = 0; row < rows->rowCount(); ++row) {
    keys.push_back(rows->index(row, 0).data(key_role).toString().toStdString());
  }
  return keys;
}

// A row's object name exists only while the list holds its item: the list is scrolled to it.
::testing::AssertionResult Reveal(UiScene& scene, const QString& key) {
  QObject* rows = List(scene)->property("model").value<QObject*>();
  // Stays -1 if the call by name does not go through, so a renamed model method ends in the same
  // "no row" failure as a missing key.
  int index = -1;
  QMetaObject::invokeMethod(rows, "indexOfKey", Q_RETURN_ARG(int, index), Q_ARG(QString, key));
  if (index < 0) return ::testing::AssertionFailure() << "no row " << key.toStdString();
  // The list places its items at its next polish; the test clicks what the user would see.
  QMetaObject::invokeMethod(List(scene), "forceLayout");
  constexpr int kContain = 4;
  // Contain scrolls just far enough to bring the row fully into view, and a row that is already
  // there does not move.
  QMetaObject::invokeMethod(List(scene), "positionViewAtIndex", Q_ARG(int, index),
                            Q_ARG(int, kContain));
  // Exactly one item must bear the name. None means the list has not made the row yet, and two
  // would leave open which of them a click is meant for.
  if (!scene.WaitUntil([&] { return scene.FindAll(key.toStdString()).size() == 1; })) {
    return ::testing::AssertionFailure() << "row " << key.toStdString() << " not shown";
  }
  return ::testing::AssertionSuccess();
}

// A row's main area, or a group row's open control.
::testing::AssertionResult Press(UiScene& scene, const QString& key) {
  QString row = key;
  // The model knows a group row by its select key, while the open control is a separate item
  // inside that row. For "location-open-country-FR" the list is scrolled to
  // "location-select-country-FR", then the open control is clicked. Server keys contain no such
  // prefix and pass unchanged.
  row.replace(QStringLiteral("location-open-"), QStringLiteral("location-select-"));
  if (::testing::AssertionResult shown = Reveal(scene, row); !shown) return shown;
  return scene.Click(key.toStdString());
}

::testing::AssertionResult OpenPage(UiScene& scene) {
  scene.controller().SelectSection(AppSection::kLocations);
  // The page is made over several turns of the event loop and shows once made.
  if (!scene.WaitUntil([&] {
        // The order of the conditions matters: Rows is dereferenced after the list was found. An
        // empty catalogue would never satisfy the wait, so a scene for this helper needs at least
        // one location.
        return scene.FindAll("locationList").size() == 1 && scene.Shows("locationList") &&
               Rows(scene)->rowCount() > 0 && !scene.controller().locationsLoading();
      })) {
    return ::testing::AssertionFailure() << "the locations page did not list";
  }
  return ::testing::AssertionSuccess();
}

QString Text(const UiScene& scene, std::string_view name) {
  return scene.Read(name, "text").toString();
}

// Asks Qt's accessibility layer, as a screen reader would, and not the QML property. An object
// without an accessible interface gives an empty name.
QString AccessibleName(QObject* object) {
  QAccessibleInterface* node = QAccessible::queryAccessibleInterface(object);
  return node ? node->text(QAccessible::Name) : QString();
}

// Copies the id out of the controller, so a value taken before an action can still be compared
// after the selection has changed.
std::optional<std::string> Selected(UiScene& scene) {
  const std::optional<Location>& selected = scene.controller().selected_location();
  return selected ? std::optional(selected->id) : std::nullopt;
}

// The next location load answers these instead of the service's list.
void NextCatalogue(UiScene& scene, const std::vector<Seed>& seeds) {
  // The same fields for each entry, with both protocols offered, so a row that is missing after
  // the load is missing because of the seeds and not because of its protocols.
  nlohmann::json list = nlohmann::json::array();
  for (const Seed& seed : seeds) {
    list.push_back({{"id", seed.id},
                    {"city", seed.city},
                    {"country_code", seed.country},
                    {"display_name", seed.name},
                    {"supported_protocols", {"wireguard", "openvpn"}},
                    {"supported_ip_families", {"ipv4"}}});
  }
  RouteFault fault{200, {}, nlohmann::json{{"locations", list}}.dump()};
  // The prepared body takes the place of the service's own answer. With status 200 the controller
  // sees an ordinary successful load, not an error.
  fault.instead_of_operation = true;
  scene.service().service().Faults().Add("GET", "/v1/locations", fault);
}

// Lets the window show what a change led to, when the test expects nothing to happen.
void Settle(const UiScene& scene, std::chrono::milliseconds time = std::chrono::milliseconds(200)) {
  // The condition is never met, so the wait lasts its full time while the event loop runs. The
  // result is of no interest. Use it where there is no change to wait for.
  scene.WaitUntil([] { return false; }, time);
}

// The list placed its rows and the window drew them: what the audit and the shots see.
std::vector<std::string> AuditFaults(UiScene& scene) {
  QMetaObject::invokeMethod(List(scene), "forceLayout");
  // The forced layout makes the items, and this pause lets the window draw them. The audit would
  // otherwise measure the state before.
  Settle(scene, std::chrono::milliseconds(100));
  return LayoutAudit().Faults(scene.window());
}

// Clicks refresh and waits for loading to end. The new list must have at least one row for the
// open place, or this returns false once the wait runs out.
bool Refreshed(UiScene& scene) {
  return scene.Click("location-refresh") && scene.WaitUntil([&] {
    return !scene.controller().locationsLoading() && Rows(scene)->rowCount() > 0;
  });
}

// Every store write of `key` fails; the others succeed.
void FailWritesOf(UiScene& scene, std::string key) {
  // The key is captured by value because the script goes on answering writes after this function
  // has returned.
  scene.rig().store.Script(
      "write", A::Computed([key](const codec::TypedValue& arguments) {
        // AsString gives null when the key is not a string. Such a write then counts as another
        // key and succeeds.
        const std::string* written = arguments.AsMap()->at(codec::TypedValue("key")).AsString();
        return written && *written == key ? A::Error("storage_failure", "The store refused.")
                                          : A::Value(nullptr);
      }));
}

// Walks down from countries to cities to servers and back up one level at a time. After each step
// it waits for the heading, since that shows which level the list is on, before it reads rows and
// breadcrumb.
TEST(LocationsPage, BrowsesCountriesCitiesAndServersAndBack) {
  UiScene scene(Options());
  ASSERT_TRUE(scene.ready());
  ASSERT_TRUE(OpenPage(scene));
  // By French name in code units: "États-Unis" after "XX1".
  EXPECT_THAT(Keys(scene), ElementsAre("location-select-country-DE", "location-select-country-BR",
                                       "location-select-country-FR", "location-select-country-XX1",
                                       "location-select-country-US"));
  EXPECT_EQ(Text(scene, "location-heading"), "Tous les pays");
  // The count is of servers, not of rows: France 3, Germany 2 and one each for the United States,
  // XX1 and Brazil make 8 under five country rows.
  EXPECT_EQ(Text(scene, "location-count"), "Serveurs : 8");
  EXPECT_FALSE(scene.Read("location-breadcrumb", "visible").toBool());

  ASSERT_TRUE(Press(scene, "location-open-country-FR"));
  ASSERT_TRUE(scene.WaitUntil([&] { return Text(scene, "location-heading") == "Villes"; }));
  // The one-server city is its server's row, titled with the city.
  EXPECT_THAT(Keys(scene),
              ElementsAre("location-select-city-FR-lyon", "location-select-city-FR-paris"));
  // The row keeps its city key although it stands for the single server lyo-1, so it is looked up
  // as a city and its detail names the server.
  ASSERT_TRUE(Reveal(scene, "location-select-city-FR-lyon"));
  const QQuickItem* lyon = scene.FindItem("location-select-city-FR-lyon-row");
  ASSERT_NE(lyon, nullptr);
  EXPECT_EQ(lyon->property("kind").toInt(), 2);
  EXPECT_EQ(lyon->property("title").toString(), "Lyon");
  EXPECT_EQ(lyon->property("detail").toString(), "Lyon 1");
  EXPECT_TRUE(scene.Read("location-breadcrumb", "visible").toBool());
  EXPECT_EQ(Text(scene, "location-current-place"), "France");
  // At city level France is the current place and there is no level between it and the countries,
  // so the link back to the cities has nothing to lead to.
  EXPECT_FALSE(scene.Read("location-back-cities", "visible").toBool());

  ASSERT_TRUE(Press(scene, "location-open-city-FR-paris"));
  ASSERT_TRUE(
      scene.WaitUntil([&] { return Text(scene, "location-heading") == "Serveurs à Paris"; }));
  EXPECT_THAT(Keys(scene), ElementsAre("location-server-par-1", "location-server-par-2"));
  EXPECT_EQ(Text(scene, "location-current-place"), "Paris");
  // One level further down Paris is the current place, and the link back to the cities bears the
  // name of the country they belong to.
  EXPECT_EQ(scene.Read("location-back-cities", "label").toString(), "France");

  ASSERT_TRUE(scene.Click("location-back-cities"));
  ASSERT_TRUE(scene.WaitUntil([&] { return Text(scene, "location-heading") == "Villes"; }));
  ASSERT_TRUE(scene.Click("location-back-countries"));
  ASSERT_TRUE(scene.WaitUntil([&] { return Text(scene, "location-heading") == "Tous les pays"; }));
}

// The open place is given up one level at a time, as far as the new catalogue requires: from Paris
// to the cities of France, then from France to the countries.
TEST(LocationsPage, ARefreshThatDropsTheOpenPlaceFallsBack) {
  UiScene scene(Options());
  ASSERT_TRUE(scene.ready());
  ASSERT_TRUE(OpenPage(scene));
  ASSERT_TRUE(Press(scene, "location-open-country-FR"));
  ASSERT_TRUE(Press(scene, "location-open-city-FR-paris"));
  ASSERT_TRUE(
      scene.WaitUntil([&] { return Text(scene, "location-heading") == "Serveurs à Paris"; }));

  // Paris has gone but Lyon keeps France alive, so the list must stop at the French cities and not
  // return to the start.
  NextCatalogue(scene, {{"lyo-1", "Lyon", "FR", "Lyon 1"}, {"fra-1", "Frankfurt", "DE", "F 1"}});
  ASSERT_TRUE(Refreshed(scene));
  EXPECT_EQ(Text(scene, "location-heading"), "Villes");
  EXPECT_THAT(Keys(scene), ElementsAre("location-select-city-FR-lyon"));

  // Now no French server is left, so France cannot stay open either, and the page ends at the
  // countries with no breadcrumb.
  NextCatalogue(scene, {{"fra-1", "Frankfurt", "DE", "F 1"}});
  ASSERT_TRUE(Refreshed(scene));
  EXPECT_EQ(Text(scene, "location-heading"), "Tous les pays");
  EXPECT_THAT(Keys(scene), ElementsAre("location-select-country-DE"));
  EXPECT_FALSE(scene.Read("location-breadcrumb", "visible").toBool());
}

// Two separate reasons to refuse a choice are tried one after the other: a protocol this computer
// cannot use, then a connection command in progress. The selection must be the same at the end as
// at the start.
TEST(LocationsPage, NothingCanBeChosenUnderAProtocolItCannotUseOrWhileBusy) {
  UiScene scene(Options());
  ASSERT_TRUE(scene.ready());
  ASSERT_TRUE(OpenPage(scene));
  RunTask(scene.controller().SetProtocolPreference(VpnProtocolPreference::kOpenVpn));
  scene.rig().peer.SetOpenVpnAvailable(false);
  scene.rig().peer.Notify();
  // Taken before the attempts and compared at the end, so the test holds whether or not the scene
  // starts with a selection.
  const std::optional<std::string> before = Selected(scene);
  for (const char* key : {"location-select-country-FR", "location-select-country-DE"}) {
    ASSERT_TRUE(Reveal(scene, key));
    EXPECT_FALSE(scene.Read(key, "enabled").toBool()) << key;
    EXPECT_EQ(scene.FindItem(std::string(key) + "-row")->property("detail").toString(), kNoOpenVpn);
  }
  // A search replaces the countries with a flat list of servers. The same rule is thus checked on
  // server rows, after the group rows above.
  ASSERT_TRUE(scene.Type("location-search", "1"));
  ASSERT_TRUE(scene.WaitUntil([&] { return Text(scene, "location-heading") == "Serveurs"; }))
      << ::testing::PrintToString(Keys(scene));
  ASSERT_FALSE(Keys(scene).empty());
  for (const std::string& key : Keys(scene)) {
    ASSERT_TRUE(Reveal(scene, QString::fromStdString(key)));
    EXPECT_FALSE(scene.Read(key, "enabled").toBool()) << key;
    EXPECT_EQ(scene.FindItem(key + "-row")->property("detail").toString(), kNoOpenVpn);
  }

  // Usable again, but a connection command runs.
  RunTask(scene.controller().SetProtocolPreference(VpnProtocolPreference::kWireGuard));
  // The protocol is usable again by now, so the running command is the one reason left for the row
  // to be disabled.
  ASSERT_TRUE(scene.Click("location-search-clear"));
  ASSERT_TRUE(scene.Type("location-search", "paris"));
  scene.rig().peer.SetCommandRunning(true);
  scene.rig().peer.Notify();
  ASSERT_TRUE(Reveal(scene, "location-server-par-2"));
  EXPECT_FALSE(scene.Read("location-server-par-2", "enabled").toBool());
  // The click itself must report failure: being drawn as disabled would not be enough if the row
  // still took the press.
  EXPECT_FALSE(scene.Click("location-server-par-2"));
  scene.rig().peer.SetCommandRunning(false);
  scene.rig().peer.Notify();
  EXPECT_EQ(Selected(scene), before);
}

// One scene passes through every stage, and each stage starts from the state the last one left:
// selected while disconnected, connected, change cancelled, change confirmed, change in progress,
// and disconnected with a failing store. Moving a stage breaks the expectations after it.
TEST(LocationsPage, AChoiceIsSelectedConfirmedOrRefused) {
  UiScene scene(Options());
  ASSERT_TRUE(scene.ready());
  ASSERT_TRUE(OpenPage(scene));
  ASSERT_TRUE(scene.Type("location-search", "paris"));
  ASSERT_TRUE(scene.WaitUntil([&] { return Keys(scene).size() == 2; }))
      << Text(scene, "location-search").toStdString() << " "
      << ::testing::PrintToString(Keys(scene));

  // Disconnected: selected at once, nothing asked, nothing told.
  ASSERT_TRUE(Press(scene, "location-server-par-2"));
  ASSERT_TRUE(scene.WaitUntil([&] { return Selected(scene) == "par-2"; }));
  EXPECT_TRUE(scene.FindAll("confirmDialog").empty());
  EXPECT_FALSE(scene.Read("snackBar", "visible").toBool());
  EXPECT_TRUE(scene.WaitUntil(
      [&] { return scene.FindItem("location-server-par-2-row")->property("selected").toBool(); }));

  // Connected to Paris 2: the same server asks nothing; another asks first.
  RunTask(scene.controller().QuickConnect());
  // QuickConnect works as a switch: this first call connects to the selected server, and the call
  // near the end of the test disconnects.
  ASSERT_EQ(scene.controller().vpn_status(), VpnStatus::kConnected);
  ASSERT_EQ(scene.controller().connected_location_id(), "par-2");
  EXPECT_EQ(scene.Read("pageSubtitle", "text").toString(),
            "Changer d’emplacement interrompra le VPN pendant la reconnexion.");
  ASSERT_TRUE(Press(scene, "location-server-par-2"));
  // Nothing is expected to appear, so there is no event to wait for. Time has to pass before the
  // absence of a dialog means anything.
  Settle(scene);
  EXPECT_TRUE(scene.FindAll("confirmDialog").empty());
  EXPECT_FALSE(scene.Read("snackBar", "visible").toBool());

  ASSERT_TRUE(Press(scene, "location-server-par-1"));
  ASSERT_TRUE(scene.WaitUntil([&] { return scene.FindAll("confirmDialog").size() == 1; }));
  EXPECT_EQ(scene.Read("confirmDialog", "title").toString(), "Changer de serveur ?");
  EXPECT_EQ(Text(scene, "confirmDialogText"),
            "Souhaitez-vous vraiment changer de serveur ? Votre connexion VPN sera interrompue "
            "pendant le changement, puis rétablie automatiquement.");
  ASSERT_TRUE(scene.Click("confirmDialogCancel"));
  ASSERT_TRUE(scene.WaitUntil([&] { return scene.FindAll("confirmDialog").empty(); }));
  // Cancelling must leave both the selection and the running connection on par-2. A selection
  // moved before the answer would show here.
  EXPECT_EQ(Selected(scene), "par-2");
  EXPECT_EQ(scene.controller().connected_location_id(), "par-2");
  EXPECT_EQ(scene.controller().vpn_status(), VpnStatus::kConnected);

  ASSERT_TRUE(Press(scene, "location-server-par-1"));
  ASSERT_TRUE(scene.WaitUntil([&] { return scene.FindAll("confirmDialog").size() == 1; }));
  ASSERT_TRUE(scene.Click("confirmDialogConfirm"));
  // The new server's id alone is not enough: the wait also needs the controller to be idle, so
  // that the checks and the next stage do not meet a command still running.
  ASSERT_TRUE(scene.WaitUntil([&] {
    return scene.controller().connected_location_id() == "par-1" && !scene.controller().IsBusy();
  }));
  EXPECT_EQ(Selected(scene), "par-1");
  EXPECT_EQ(scene.controller().vpn_status(), VpnStatus::kConnected);

  // A server change the controller follows: told, and shown in the subtitle with no unnamed
  // server in it.
  LocationMigration migration;
  migration.migration_id = "m-1";
  migration.status = LocationMigrationStatus::kActivating;
  scene.rig().peer.SetLocationMigration(migration, "Activation sur le serveur VPN…");
  scene.rig().peer.Notify();
  // The peer's own message about activation is not what appears here. The page shows its own
  // wording, without a server name, since the migration names none.
  EXPECT_EQ(scene.Read("pageSubtitle", "text").toString(), "Changement de serveur en cours…");
  // Unlike during a running command, the row can still be pressed while a migration is followed.
  // The press is answered with a message, and no confirmation is asked for.
  ASSERT_TRUE(Press(scene, "location-server-par-2"));
  ASSERT_TRUE(scene.WaitUntil([&] { return scene.Read("snackBar", "visible").toBool(); }));
  EXPECT_EQ(Text(scene, "snackBar"), "Un changement de serveur est déjà en cours.");
  // Ends the scripted migration, so that the last stage is about the store's refusal and not about
  // a change in progress.
  scene.rig().peer.SetLocationMigration(std::nullopt, std::nullopt);

  // Disconnected again, with a selection that cannot be saved.
  RunTask(scene.controller().QuickConnect());
  ASSERT_EQ(scene.controller().vpn_status(), VpnStatus::kDisconnected);
  // Set up after disconnecting, and for this one key, so the failure can come from saving the
  // selection and from nothing before it.
  FailWritesOf(scene, "selected_location");
  ASSERT_TRUE(Press(scene, "location-server-par-2"));
  // Waits for the text and not for visibility, because the message of the previous stage may still
  // be on screen.
  ASSERT_TRUE(scene.WaitUntil([&] {
    return Text(scene, "snackBar") == "Impossible de vérifier cet appareil pour le moment.";
  }));
  // The refused par-2 must not stay selected: the selection is still par-1, the last one that was
  // saved.
  EXPECT_EQ(Selected(scene), "par-1");
}

TEST(LocationsPage, SearchFindsOtherLanguagesNamesAndTheFavouritesFilter) {
  UiScene scene(Options());
  ASSERT_TRUE(scene.ready());
  ASSERT_TRUE(OpenPage(scene));
  // The English name under the French interface.
  ASSERT_TRUE(scene.Type("location-search", "germany"));
  ASSERT_TRUE(scene.WaitUntil([&] { return Text(scene, "location-heading") == "Serveurs"; }));
  EXPECT_THAT(Keys(scene), ElementsAre("location-server-fra-1", "location-server-fra-2"));
  // The count follows the search: 2 servers in Germany, against 8 without a filter.
  EXPECT_EQ(Text(scene, "location-count"), "Serveurs : 2");
  ASSERT_TRUE(scene.Click("location-search-clear"));
  ASSERT_TRUE(scene.WaitUntil([&] { return Text(scene, "location-heading") == "Tous les pays"; }));
  EXPECT_EQ(Text(scene, "location-search"), "");

  // Favourites only, with none.
  EXPECT_EQ(Text(scene, "location-filter-favorites"), "Favori · 0");
  ASSERT_TRUE(scene.Click("location-filter-favorites"));
  ASSERT_TRUE(scene.WaitUntil([&] { return Rows(scene)->rowCount() == 0; }));
  // The favourites filter alone, with an empty search field, is enough to switch from countries to
  // the flat server list.
  EXPECT_EQ(Text(scene, "location-heading"), "Serveurs");
  EXPECT_EQ(Text(scene, "location-count"), "Serveurs : 0");
  EXPECT_TRUE(scene.Read("location-not-found", "visible").toBool());
  // A second click switches the filter off again. Left on, it would hide New York from the search
  // below, as it is not a favourite yet.
  ASSERT_TRUE(scene.Click("location-filter-favorites"));

  // A star: the chip counts it; the filter lists it alone.
  ASSERT_TRUE(scene.Type("location-search", "new york"));
  ASSERT_TRUE(scene.WaitUntil([&] { return Keys(scene).size() == 1; }));
  ASSERT_TRUE(ClickInList(scene, "location-favorite-nyc-1"));
  ASSERT_TRUE(
      scene.WaitUntil([&] { return Text(scene, "location-filter-favorites") == "Favori · 1"; }));
  EXPECT_EQ(scene.Read("location-favorite-nyc-1", "toolTip").toString(), "Retirer des favoris");
  // The search is cleared before the filter is set, so that the single row left is the work of the
  // filter and not of the words "new york".
  ASSERT_TRUE(scene.Click("location-search-clear"));
  ASSERT_TRUE(scene.Click("location-filter-favorites"));
  ASSERT_TRUE(scene.WaitUntil([&] { return Keys(scene).size() == 1; }));
  EXPECT_THAT(Keys(scene), ElementsAre("location-server-nyc-1"));

  // A star that cannot be saved flips back and says why.
  FailWritesOf(scene, "favorite_locations");
  ASSERT_TRUE(ClickInList(scene, "location-favorite-nyc-1"));
  ASSERT_TRUE(scene.WaitUntil([&] {
    return Text(scene, "snackBar") == "Ce favori n’a pas pu être enregistré sur cet ordinateur.";
  }));
  // The click would have taken the count to 0, so 1 shows that the removal was undone on the chip
  // too.
  EXPECT_EQ(Text(scene, "location-filter-favorites"), "Favori · 1");
  // Element 5 is nyc-1, the sixth seed of the catalogue.
  EXPECT_TRUE(scene.controller().IsFavoriteLocation(scene.controller().locations()[5]));
}

// Checks that neither a changed star nor a plain notification rebuilds the list in a way that
// throws the user back to the top.
TEST(LocationsPage, RowsKeepTheirPlaceWhenTheControllerNotifies) {
  std::vector<Seed> many;
  // The seeds point into these strings, so the vector is static and outlives the scene. It is
  // filled completely before the first c_str() is taken, because a growing vector moves its
  // strings and would leave earlier pointers dangling.
  static std::vector<std::string> names;
  names.clear();
  for (int i = 0; i < 60; ++i) names.push_back("srv-" + std::to_string(100 + i));
  // Each server gets a city of its own, so opening France gives 60 rows, from srv-100 to srv-159,
  // which is enough to scroll.
  for (const std::string& name : names)
    many.push_back({name.c_str(), name.c_str(), "FR", name.c_str()});
  UiScene scene(Options(many));
  ASSERT_TRUE(scene.ready());
  ASSERT_TRUE(OpenPage(scene));
  ASSERT_TRUE(Press(scene, "location-open-country-FR"));
  ASSERT_TRUE(Reveal(scene, "location-select-city-FR-srv-150"));
  const double offset = List(scene)->property("contentY").toDouble();
  // Guards the test's meaning: a list still at the top would keep its offset even if it were
  // reset.
  ASSERT_GT(offset, 100);
  ASSERT_TRUE(ClickInList(scene, "location-favorite-srv-150"));
  ASSERT_TRUE(
      scene.WaitUntil([&] { return Text(scene, "location-filter-favorites") == "Favori · 1"; }));
  scene.rig().peer.Notify();
  Settle(scene);
  // An exact comparison is right here, since the offset must not be touched at all, not merely end
  // up close.
  EXPECT_EQ(List(scene)->property("contentY").toDouble(), offset);
  EXPECT_EQ(scene.FindAll("location-select-city-FR-srv-150").size(), 1u);
}

TEST(LocationsPage, FlagsDrawTheCountryOrTheCodeOrAGenericIcon) {
  UiScene scene(Options());
  ASSERT_TRUE(scene.ready());
  ASSERT_TRUE(OpenPage(scene));
  // painted says whether the flag painter is visible at all, drawn whether it has a real drawing
  // for the code. The name is what assistive technology reads, which is the bare code where there
  // is no drawing.
  struct Case {
    const char* row;
    const char* flag;
    bool painted;
    bool drawn;
    const char* name;
  };
  const Case cases[] = {
      {"location-select-country-DE", "country-flag-DE", true, true, "Drapeau : Allemagne"},
      // A two-letter code without a drawing: the grey box with the code.
      {"location-select-country-BR", "country-flag-BR", true, false, "BR"},
      // No country at all: the generic icon, named by the code.
      {"location-select-country-XX1", "country-flag-XX1", false, false, "XX1"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(Reveal(scene, c.row));
    QObject* flag = scene.Find(c.flag);
    ASSERT_NE(flag, nullptr) << c.flag;
    QObject* painter = nullptr;
    for (QObject* child : flag->children()) {
      // The painter is recognised among the children by its "drawn" property, since an unknown
      // property reads as an invalid QVariant.
      if (child->property("drawn").isValid()) painter = child;
    }
    ASSERT_NE(painter, nullptr) << c.flag;
    EXPECT_EQ(painter->property("visible").toBool(), c.painted) << c.flag;
    EXPECT_EQ(painter->property("drawn").toBool(), c.drawn) << c.flag;
    EXPECT_EQ(AccessibleName(flag), c.name) << c.flag;
  }
}

// A local server acts as the witness: were the markup rendered, its image would be requested from
// that server. The test thus checks the shown text and also that no connection arrives.
TEST(LocationsPage, ServiceTextsAreShownAsTheyAre) {
  QTcpServer server;
  // Listening comes before the markup is built, because the system picks the free port here and
  // the image's address needs it.
  ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
  const std::string markup =
      "<b>x</b><img src=\"http://127.0.0.1:" + std::to_string(server.serverPort()) + "/\">";
  // The markup stands once as a server's name and once as a city's, so it reaches both the detail
  // and the title of a row. The seeds borrow its characters, so the string must outlive the scene.
  std::vector<Seed> seeds = {{"mk-1", "Marseille", "FR", markup.c_str()},
                             {"mk-2", markup.c_str(), "FR", "Marseille 2"}};
  UiScene scene(Options(seeds));
  ASSERT_TRUE(scene.ready());
  ASSERT_TRUE(OpenPage(scene));
  ASSERT_TRUE(Press(scene, "location-open-country-FR"));
  ASSERT_TRUE(Reveal(scene, "location-select-city-FR-marseille"));
  ASSERT_TRUE(scene.WaitUntil([&] { return Keys(scene).size() == 2; }));
  std::vector<QString> shown;
  for (QObject* text : scene.FindAll("location-row-title")) {
    shown.push_back(text->property("text").toString());
    EXPECT_EQ(text->property("textFormat").toInt(), Qt::PlainText);
  }
  for (QObject* text : scene.FindAll("location-row-detail")) {
    shown.push_back(text->property("text").toString());
  }
  EXPECT_THAT(shown, ::testing::Contains(QString::fromStdString(markup)));
  // Gives an image request time to arrive before the server is asked whether anyone connected.
  Settle(scene, std::chrono::milliseconds(300));
  EXPECT_FALSE(server.hasPendingConnections());
}

TEST(LocationsPage, WhatAssistiveTechnologyHearsAndTheKeyboardReaches) {
  UiScene scene(Options());
  ASSERT_TRUE(scene.ready());
  ASSERT_TRUE(OpenPage(scene));
  ASSERT_TRUE(Reveal(scene, "location-select-country-DE"));
  QObject* germany = scene.Find("location-select-country-DE");
  // The name tells what pressing the row does, which is to choose Frankfurt 1, as well as what the
  // group holds: one city, two servers.
  EXPECT_EQ(AccessibleName(germany),
            "Sélectionner Allemagne, Choisir : Frankfurt 1, Villes : 1 · Serveurs : 2");
  EXPECT_EQ(QAccessible::queryAccessibleInterface(germany)->role(), QAccessible::Button);

  // Connected to Paris 1 (recent and selected), then a favourite.
  ASSERT_TRUE(scene.Type("location-search", "paris 1"));
  ASSERT_TRUE(scene.WaitUntil([&] { return Keys(scene).size() == 1; }));
  ASSERT_TRUE(Press(scene, "location-server-par-1"));
  ASSERT_TRUE(scene.WaitUntil([&] { return Selected(scene) == "par-1"; }));
  RunTask(scene.controller().QuickConnect());
  ASSERT_TRUE(ClickInList(scene, "location-favorite-par-1"));
  // The tags come from three different actions: the star, the connection and the choice. The wait
  // is for the whole name, since they need not show up together.
  ASSERT_TRUE(scene.WaitUntil([&] {
    return AccessibleName(scene.Find("location-server-par-1")) ==
           "Paris 1, Paris, France, Favori, Récent, Sélectionné";
  }));
  // The selection must also be exposed as a state, not just as a word in the name.
  EXPECT_TRUE(
      QAccessible::queryAccessibleInterface(scene.Find("location-server-par-1"))->state().selected);
  RunTask(scene.controller().QuickConnect());
  ASSERT_TRUE(scene.Click("location-search-clear"));
  ASSERT_TRUE(scene.WaitUntil([&] { return Text(scene, "location-heading") == "Tous les pays"; }));

  // From the search field: the chip, then every row (in the order the list holds their items).
  scene.window().requestActivate();
  // Key focus needs an active window, and activation comes from the window system some time after
  // the request.
  ASSERT_TRUE(scene.WaitUntil([&] { return QGuiApplication::focusWindow() == &scene.window(); }));
  scene.FindItem("location-search")->forceActiveFocus(Qt::TabFocusReason);
  std::vector<std::string> reached;
  // The chip and the five country rows need at least 6 stops. The other presses leave room for
  // further controls in the rows.
  for (int i = 0; i < 16; ++i) {
    scene.Key(Qt::Key_Tab);
    // Lets the list react to the moved focus before the next Tab.
    Settle(scene, std::chrono::milliseconds(30));
    QQuickItem* focused = scene.window().activeFocusItem();
    reached.push_back(focused ? focused->objectName().toStdString() : "");
  }
  EXPECT_EQ(reached.front(), "location-filter-favorites");
  for (const std::string& key : Keys(scene)) {
    // Each row must be reached at some point, in whatever order.
    EXPECT_THAT(reached, ::testing::Contains(key));
  }
}

// The rows' and the search panel's limits: 600 wide (or the 14-point font above 18), 520 × s for
// the recent tag, 640 for the panel.
TEST(LocationsPage, LayoutFollowsItsWidthAndTextScaleLimits) {
  struct Case {
    int window_width;
    double text_scale;
    bool narrow;
    bool recent_shown;
    bool panel_beside;
  };
  // Under 1040 the shell has no sidebar; the page's padding is 16 under 760 and 24 from there.
  const Case cases[] = {
      {631, 1, true, true, false},           // rows 599
      {632, 1, false, true, false},          // rows 600
      {551, 1, true, false, false},          // rows 519
      {552, 1, true, true, false},           // rows 520
      {671, 1, false, true, false},          // panel 639
      {672, 1, false, true, true},           // panel 640
      {1000, 18.0 / 14, false, true, true},  // s 1.2857
      {1000, 1.29, true, true, false},       // s 1.29
  };
  // Worked through: 631 less two paddings of 16 gives 599, just under 600, so the row is narrow.
  // At 1000 the padding is 24 and the rows have 952, so there the font decides: 14 × 18/14 is
  // exactly 18 and still wide, while 14 × 1.29 is 18.06 and narrow. The recent tag then needs 520
  // × 1.29, about 671, and still fits.
  for (const Case& c : cases) {
    UiSceneOptions options = Options();
    options.width = c.window_width;
    options.text_scale = c.text_scale;
    UiScene scene(options);
    ASSERT_TRUE(scene.ready());
    ASSERT_TRUE(OpenPage(scene));
    RunTask(scene.controller().QuickConnect());
    // Connecting and disconnecting again leaves a server that is both selected and recent. The
    // next line dereferences the selection and depends on it.
    RunTask(scene.controller().QuickConnect());
    const std::string recent = "location-server-" + *Selected(scene);
    // The first three letters of the id, such as "par" from "par-1", bring up the flat server
    // list, where the row bears the server key looked for.
    ASSERT_TRUE(scene.Type("location-search", QString::fromStdString(*Selected(scene)).left(3)));
    ASSERT_TRUE(Reveal(scene, QString::fromStdString(recent)));
    EXPECT_EQ(scene.FindItem(recent + "-row")->property("recentShown").toBool(), c.recent_shown)
        << c.window_width << " " << c.text_scale;
    EXPECT_EQ(scene.Read("location-search-panel", "beside").toBool(), c.panel_beside)
        << c.window_width << " " << c.text_scale;
    // The narrow flag is read from a country row, so the search has to be cleared first.
    ASSERT_TRUE(scene.Click("location-search-clear"));
    ASSERT_TRUE(Reveal(scene, "location-select-country-FR"));
    EXPECT_EQ(scene.FindItem("location-select-country-FR-row")->property("narrow").toBool(),
              c.narrow)
        << c.window_width << " " << c.text_scale;
    EXPECT_THAT(AuditFaults(scene), IsEmpty()) << c.window_width << " " << c.text_scale;
  }
}

// Each look gets a scene of its own, as theme and language are set when it is made. The waits rely
// on keys, counts and an icon name, not on texts, so they hold in every language.
TEST(LocationsPage, ShotsAreCleanInEveryLookAndLanguage) {
  for (const UiLook& c : kEveryLook) {
    UiSceneOptions options = Options();
    options.theme = c.theme;
    options.language = c.language;
    UiScene scene(options);
    ASSERT_TRUE(scene.ready()) << c.name;
    ASSERT_TRUE(OpenPage(scene)) << c.name;
    // Paris 1 selected and recent, Paris 2 a favourite.
    RunTask(scene.controller().QuickConnect());
    // The second call disconnects, so the shots show the page at rest and without the warning
    // about an interrupted connection.
    RunTask(scene.controller().QuickConnect());
    EXPECT_THAT(AuditFaults(scene), IsEmpty()) << c.name;
    scene.Shoot(
        QStringLiteral("kivovpn_locations_countries_%1.png").arg(QString::fromLatin1(c.name)));

    ASSERT_TRUE(Press(scene, "location-open-country-FR")) << c.name;
    ASSERT_TRUE(Press(scene, "location-open-city-FR-paris")) << c.name;
    ASSERT_TRUE(scene.WaitUntil([&] { return Keys(scene).size() == 2; })) << c.name;
    ASSERT_TRUE(ClickInList(scene, "location-favorite-par-2")) << c.name;
    // Waits for the filled star, so the favourite is visible in the shot that follows.
    ASSERT_TRUE(scene.WaitUntil([&] {
      return scene.Read("location-favorite-par-2", "iconName").toString() == "star";
    })) << c.name;
    EXPECT_THAT(AuditFaults(scene), IsEmpty()) << c.name;
    scene.Shoot(QStringLiteral("kivovpn_locations_city_%1.png").arg(QString::fromLatin1(c.name)));

    // A word that matches no location empties the list, which brings up the "not found" state for
    // the last shot.
    ASSERT_TRUE(scene.Type("location-search", "atlantis")) << c.name;
    ASSERT_TRUE(scene.WaitUntil([&] { return Rows(scene)->rowCount() == 0; })) << c.name;
    EXPECT_THAT(AuditFaults(scene), IsEmpty()) << c.name;
    scene.Shoot(
        QStringLiteral("kivovpn_locations_not_found_%1.png").arg(QString::fromLatin1(c.name)));
  }
}

}  // namespace
}  // namespace kivovpn::app::testing
