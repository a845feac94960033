// The locations page's model on the real controller and the local account service: a refresh
// changes rows one by one (a row that stays keeps its index object, nothing is reset), and a place
// that went stays closed. Also the page's subtitle and the snack bars of a prepared change.
#include "app/ui/locations/location_list_model.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QPersistentModelIndex>
#include <QSignalSpy>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/account/testing/local_service_client.h"
#include "app/core/tests/controller_test_rig.h"

namespace kivovpn::app::testing {
namespace {

using account_service::RouteFault;
using ui::LocationListModel;
using A = ScriptedAnswer;

// The id must begin with a four-character prefix such as "par-", because the fixture takes
// `seed.id + 4` as the server's number: "par-1" leaves "1", which gives the display name "Paris
// 1". A shorter id would make that pointer run past the end of the string.
struct Seed {
  const char* id;
  const char* city;
  const char* country;
};

class LocationListModelTest : public ::testing::Test {
 protected:
  LocationListModelTest() {
    RequireCoreApplication();
    for (const Seed& seed : {Seed{"par-1", "Paris", "FR"}, Seed{"par-2", "Paris", "FR"},
                             Seed{"lyo-1", "Lyon", "FR"}, Seed{"fra-1", "Frankfurt", "DE"}}) {
      // The service's state is filled before it starts and before the first refresh, so each test
      // begins with four locations in two countries.
      local_.service().State().AddLocation(
          {seed.id, seed.city, seed.country, std::string(seed.city) + " " + (seed.id + 4)});
    }
    local_.Start();
    rig_ = std::make_unique<ControllerTestRig>(local_.ByName());
    rig_->store.Script("write", A::Value(nullptr));
    model_.setLanguage(QStringLiteral("fr"));
    // The model is attached before the refresh runs, so the test body finds it already showing the
    // fetched list.
    model_.setController(rig_->controller.get());
    RunTask(rig_->controller->RefreshLocations());
  }
  ~LocationListModelTest() override {
    // The rig is destroyed here while `model_` is still alive, so the model has to let go of the
    // controller first. The rig in turn goes before `local_`, which it was built on.
    model_.setController(nullptr);
    rig_.reset();
  }

  // The next refresh gets these locations instead of the service's.
  void Refresh(const std::vector<Seed>& seeds) {
    nlohmann::json list = nlohmann::json::array();
    for (const Seed& seed : seeds) {
      list.push_back({{"id", seed.id},
                      {"city", seed.city},
                      {"country_code", seed.country},
                      {"display_name", std::string(seed.city) + " " + (seed.id + 4)},
                      {"supported_protocols", {"wireguard"}},
                      {"supported_ip_families", {"ipv4"}}});
    }
    RouteFault fault{200, {}, nlohmann::json{{"locations", list}}.dump()};
    // The "fault" carries an ordinary 200 answer: with this flag its body is sent in place of what
    // the route would have computed, so the service's own four locations play no part.
    fault.instead_of_operation = true;
    local_.service().Faults().Add("GET", "/v1/locations", fault);
    RunTask(rig_->controller->RefreshLocations());
  }

  // Keys come in row order, so comparing them with ElementsAre checks the sorting as well as the
  // set of rows.
  std::vector<std::string> Keys() const {
    std::vector<std::string> keys;
    for (int row = 0; row < model_.rowCount(); ++row) {
      keys.push_back(
          model_.data(model_.index(row), LocationListModel::kKeyRole).toString().toStdString());
    }
    return keys;
  }

  // Declared first so that it outlives the rig built from it.
  LocalServiceForClient local_;
  std::unique_ptr<ControllerTestRig> rig_;
  LocationListModel model_;
};

TEST_F(LocationListModelTest, ARefreshChangesRowsOneByOne) {
  ASSERT_EQ(model_.content(), LocationListModel::Content::Listing);
  ASSERT_THAT(Keys(),
              ::testing::ElementsAre("location-select-country-DE", "location-select-country-FR"));
  // Qt moves a persistent index along with its row and invalidates it on a reset or when the row
  // is removed. If it still names France after the refresh, the row itself survived and was not
  // replaced by an equal one.
  const QPersistentModelIndex france(model_.index(model_.indexOfKey("location-select-country-FR")));
  QSignalSpy resets(&model_, &QAbstractItemModel::modelReset);
  QSignalSpy removed(&model_, &QAbstractItemModel::rowsRemoved);
  QSignalSpy changed(&model_, &QAbstractItemModel::dataChanged);

  // Germany goes, Spain comes, France loses a server.
  Refresh({{"par-1", "Paris", "FR"}, {"lyo-1", "Lyon", "FR"}, {"mad-1", "Madrid", "ES"}});

  // The order follows the French names: "Espagne" sorts before "France", as "Allemagne" did.
  EXPECT_THAT(Keys(),
              ::testing::ElementsAre("location-select-country-ES", "location-select-country-FR"));
  EXPECT_EQ(resets.count(), 0);
  EXPECT_EQ(removed.count(), 1);
  ASSERT_TRUE(france.isValid());
  EXPECT_EQ(france.data(LocationListModel::kKeyRole).toString(), "location-select-country-FR");
  // Paris keeps par-1 and Lyon keeps lyo-1, so the cities stay at two while the servers fall from
  // three to two. That text change must arrive as dataChanged on the kept row.
  EXPECT_EQ(france.data(LocationListModel::kCountsRole).toString(), "Villes : 2 · Serveurs : 2");
  EXPECT_GE(changed.count(), 1);
  EXPECT_EQ(model_.indexOfKey("location-select-country-DE"), -1);
}

TEST_F(LocationListModelTest, APlaceThatWentStaysClosedWhenItComesBack) {
  // The city is given by its key, the lower-cased title.
  model_.navigate("FR", "paris");
  ASSERT_EQ(model_.heading(), "Serveurs à Paris");
  ASSERT_EQ(model_.openCityTitle(), "Paris");

  // Lyon still holds France open, so just the city closes and the heading falls back to the list
  // of cities.
  Refresh({{"lyo-1", "Lyon", "FR"}, {"fra-1", "Frankfurt", "DE"}});
  EXPECT_EQ(model_.openCountry(), "FR");
  EXPECT_EQ(model_.openCity(), "");
  EXPECT_EQ(model_.heading(), "Villes");

  // France has no server left, so the country closes too.
  Refresh({{"fra-1", "Frankfurt", "DE"}});
  EXPECT_EQ(model_.openCountry(), "");
  EXPECT_EQ(model_.heading(), "Tous les pays");

  // The very place opened at the start is back, but the earlier refreshes cleared it for good, so
  // the page stays on the countries.
  Refresh({{"par-1", "Paris", "FR"}, {"par-2", "Paris", "FR"}});
  EXPECT_EQ(model_.openCountry(), "");
  EXPECT_THAT(Keys(), ::testing::ElementsAre("location-select-country-FR"));
}

TEST(LocationsSubtitle, SaysWhatChoosingDoesNowAndNamesNoUnknownServer) {
  struct Case {
    bool migration_active;
    std::string progress;
    bool explicit_disconnect;
    const char* shown;
  };
  // The migration flag decides first: the second row has a progress text but no migration, so the
  // text is ignored and `explicit_disconnect` picks the sentence. During a migration the progress
  // is shown as it stands, unless it is empty or speaks of "le serveur VPN" instead of a named
  // server; then a general sentence replaces it.
  const std::vector<Case> cases = {
      {false, "", false, "Choisissez un emplacement pour votre prochaine connexion."},
      {false, "Retrait de l’accès à Paris 1…", true,
       "Changer d’emplacement interrompra le VPN pendant la reconnexion."},
      {true, "Retrait de l’accès à Paris 1…", true, "Retrait de l’accès à Paris 1…"},
      {true, "", true, "Changement de serveur en cours…"},
      // The core's composition for a location it cannot name.
      {true, "Retrait de l’accès à le serveur VPN…", true, "Changement de serveur en cours…"},
      {true, "Activation sur le serveur VPN…", false, "Changement de serveur en cours…"},
      {true, "Activation sur Zurich 1…", false, "Activation sur Zurich 1…"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(
        ui::LocationsSubtitle(c.migration_active, c.progress, c.explicit_disconnect).toStdString(),
        c.shown)
        << c.progress;
  }
}

TEST(PreparationSnackText, OnlyARefusedChangeIsToldInASnackBar) {
  using P = qml::LocationChangePreparation;
  // An empty text means there is nothing to tell in a snack bar.
  const std::vector<std::pair<P, const char*>> cases = {
      {P::Unavailable, "Impossible de vérifier cet appareil pour le moment."},
      {P::MigrationInProgress, "Un changement de serveur est déjà en cours."},
      {P::AlreadyOnTarget, ""},
      {P::SelectedLocally, ""},
      {P::ConfirmationRequired, ""},
  };
  for (const auto& [result, text] : cases) {
    EXPECT_EQ(ui::PreparationSnackText(result).toStdString(), text) << static_cast<int>(result);
  }
}

}  // namespace
}  // namespace kivovpn::app::testing
