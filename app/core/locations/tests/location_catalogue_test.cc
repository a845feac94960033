// The catalogue against the local account service (real HTTPS on loopback) in virtual time: the
// refresh and its staleness, the choice it settles on, the page's order, the favourites, the
// page's selection and the location of the running tunnel.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QAbstractItemModel>
#include <algorithm>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/account/testing/local_service_client.h"
#include "app/core/controller_texts.h"
#include "app/core/locations/location_list_model.h"
#include "app/core/tests/controller_test_rig.h"
#include "app/runtime/testing/recorded_trace.h"

namespace kivovpn::app::testing {
namespace {

using account_service::LoggedRequest;
using account_service::RouteFault;
using std::chrono::milliseconds;
using ::testing::Contains;
using ::testing::HasSubstr;
using A = ScriptedAnswer;

constexpr char kAmsterdam[] = "ams-1";  // OpenVPN only, first in the service's list
constexpr char kFrankfurt[] = "fra-1";
constexpr char kParis[] = "par-1";
// How the recorded trace spells a dropped refresh: area, phase and reason, without the stage or
// the time. A phase with no reason ends in a dash, as in "locations completed -".
constexpr char kDiscarded[] = "locations discarded superseded";

// One location of a scripted answer; `name` serves as both the city and the display name.
struct Entry {
  std::string id;
  std::string name;
  std::vector<std::string> protocols = {"wireguard", "openvpn"};
};

// Uses the same fixed country and IP family that NextCatalogue sends, so an entry means the same
// location whether it is set directly or comes through the service.
Location LocationOf(const Entry& entry) {
  Location location;
  location.id = entry.id;
  location.city = entry.name;
  location.country_code = "FR";
  location.display_name = entry.name;
  for (const std::string& protocol : entry.protocols) {
    location.supported_protocols.push_back(protocol == "openvpn" ? VpnProtocol::kOpenVpn
                                                                 : VpnProtocol::kWireGuard);
  }
  location.supported_ip_families = {IpFamily::kIpv4};
  return location;
}

std::vector<std::string> Ids(const std::vector<Location>& locations) {
  std::vector<std::string> ids;
  for (const Location& location : locations) ids.push_back(location.id);
  return ids;
}

// Reduces a location to its id, so one expectation covers both a certain location and none at all.
std::optional<std::string> IdOf(const std::optional<Location>& location) {
  return location ? std::optional(location->id) : std::nullopt;
}

// Drives a real controller against the local service, with a scripted store behind it. Counts
// taken from the request log, the trace and the store run over the whole test, so later
// expectations include what earlier steps added.
class LocationCatalogueTest : public ::testing::Test {
 protected:
  LocationCatalogueTest() {
    RequireCoreApplication();
    account_service::AccountState& state = local_.service().State();
    // The service lists Amsterdam, Frankfurt, Paris. Amsterdam offers only OpenVPN, so the first
    // entry and the first one with WireGuard differ, and a default choice that merely took the
    // head of the list would be noticed.
    account_service::LocationSeed amsterdam{kAmsterdam, "Amsterdam", "NL", "Amsterdam 1"};
    amsterdam.protocols = {"openvpn"};
    state.AddLocation(amsterdam);
    state.AddLocation({kFrankfurt, "Frankfurt", "DE", "Frankfurt 1"});
    state.AddLocation({kParis, "Paris", "FR", "Paris 1"});
    local_.Start();
    rig_ = std::make_unique<ControllerTestRig>(local_.ByName());
    // The answer is computed at each write, so a test turns refusals on and off through
    // refused_writes_ without scripting the store again.
    rig_->store.Script("write", A::Computed([this](const codec::TypedValue& arguments) {
                         const std::string key =
                             *arguments.AsMap()->at(codec::TypedValue("key")).AsString();
                         if (std::count(refused_writes_.begin(), refused_writes_.end(), key) > 0) {
                           return A::Error("storage_failure", "The store refused.");
                         }
                         return A::Value(nullptr);
                       }));
    // A reset would make a view lose its place. The order test expects this count to stay at zero
    // while rows move.
    QObject::connect(&model(), &QAbstractItemModel::modelReset, [this] { ++model_resets_; });
  }
  // Members are destroyed in reverse order, so refused_writes_ and model_resets_ would go before
  // the rig whose callbacks use them. Resetting the rig here ends it while both still exist.
  ~LocationCatalogueTest() override { rig_.reset(); }

  AppController& controller() { return *rig_->controller; }
  AppControllerPeer& peer() { return rig_->peer; }
  LocationListModel& model() { return *controller().orderedLocationModel(); }

  void Refresh(std::optional<std::string> preferred = std::nullopt) {
    RunTask(controller().RefreshLocations(std::move(preferred)));
  }
  // The next GET /v1/locations answers `entries` instead of the service's list, after `delay`.
  void NextCatalogue(const std::vector<Entry>& entries, milliseconds delay = milliseconds(0)) {
    nlohmann::json list = nlohmann::json::array();
    for (const Entry& entry : entries) {
      list.push_back({{"id", entry.id},
                      {"city", entry.name},
                      {"country_code", "FR"},
                      {"display_name", entry.name},
                      {"supported_protocols", entry.protocols},
                      {"supported_ip_families", {"ipv4"}}});
    }
    RouteFault fault{200, {}, nlohmann::json{{"locations", list}}.dump()};
    // Makes this body replace the service's own answer. A fault that sets only a delay lets the
    // service answer with its own list, just later.
    fault.instead_of_operation = true;
    if (delay.count() > 0) fault.delay_before_headers = delay;
    local_.service().Faults().Add("GET", "/v1/locations", fault);
  }
  // Counts the requests that have reached the service, which lets a test wait until a refresh is
  // really under way.
  size_t LocationRequests() {
    const std::vector<LoggedRequest> entries = local_.service().Log().Entries();
    return std::count_if(entries.begin(), entries.end(), [](const LoggedRequest& request) {
      return request.method == "GET" && request.target == "/v1/locations";
    });
  }
  size_t Traced(const std::string& event) const {
    return std::count(trace_.events().begin(), trace_.events().end(), event);
  }
  // Reads through the model's own interface, so it checks what a view would be given and not only
  // the controller's ordered copy.
  std::vector<std::string> ModelIds() {
    std::vector<std::string> ids;
    for (int row = 0; row < model().rowCount(); ++row) {
      ids.push_back(
          model().data(model().index(row), LocationListModel::kIdRole).toString().toStdString());
    }
    return ids;
  }
  // Counts attempts: a write that the store refuses is included.
  size_t WritesOf(const std::string& key) const {
    size_t count = 0;
    for (const codec::TypedValue& arguments : rig_->store.ArgumentsOf("write")) {
      if (*arguments.AsMap()->at(codec::TypedValue("key")).AsString() == key) ++count;
    }
    return count;
  }

  // Declared first, so it exists before the service and the rig and is destroyed after them.
  const RecordedTrace trace_;
  LocalServiceForClient local_;
  std::unique_ptr<ControllerTestRig> rig_;
  std::vector<std::string> refused_writes_;
  int model_resets_ = 0;
};

// Two refreshes whose answers cross: whichever comes first, only the second refresh applies its
// catalogue and only it ends the loading.
TEST_F(LocationCatalogueTest, OnlyTheLatestRefreshAppliesItsAnswerAndEndsTheLoading) {
  const std::vector<std::string> service = {kAmsterdam, kFrankfurt, kParis};
  {
    SCOPED_TRACE("the first answer arrives last");
    NextCatalogue({{"old-1", "Old 1"}}, milliseconds(300));
    const Started first(controller().RefreshLocations(std::nullopt));
    // The first request must reach the service before the second starts; otherwise the second
    // could be the one to take the delayed "old-1" answer.
    ASSERT_TRUE(TurnLoopUntil([&] { return LocationRequests() == 1; }));
    const Started second(controller().RefreshLocations(std::nullopt));
    ASSERT_TRUE(second.Finish());
    // The first is still held back by its 300 ms, so the list and the ended loading checked next
    // can only come from the second.
    EXPECT_FALSE(first.done());
    EXPECT_EQ(Ids(controller().locations()), service);
    EXPECT_FALSE(controller().locationsLoading());
    ASSERT_TRUE(first.Finish());
    EXPECT_EQ(Ids(controller().locations()), service);
    // The late answer is traced as discarded and not as completed, which leaves one event of each
    // kind for the two refreshes.
    EXPECT_EQ(Traced(kDiscarded), 1u);
    EXPECT_EQ(Traced("locations completed -"), 1u);
  }
  {
    SCOPED_TRACE("the first answer arrives while the second is held");
    NextCatalogue({{"old-2", "Old 2"}}, milliseconds(100));
    RouteFault held;
    // 600 ms against 100 ms: the first answer lands while the second is still waiting. No body is
    // set, so the second gets the service's own list.
    held.delay_before_headers = milliseconds(600);
    local_.service().Faults().Add("GET", "/v1/locations", held);
    const Started first(controller().RefreshLocations(std::nullopt));
    // Two requests from the block above and this one make three.
    ASSERT_TRUE(TurnLoopUntil([&] { return LocationRequests() == 3; }));
    const Started second(controller().RefreshLocations(std::nullopt));
    ASSERT_TRUE(first.Finish());
    EXPECT_EQ(Traced(kDiscarded), 2u);
    // The first refresh is done, but its generation is no longer the latest, so it has to leave
    // the loading on.
    EXPECT_TRUE(controller().locationsLoading());
    ASSERT_TRUE(second.Finish());
    EXPECT_FALSE(controller().locationsLoading());
    EXPECT_EQ(Ids(controller().locations()), service);
  }
  {
    SCOPED_TRACE("an answer for an ended session");
    NextCatalogue({{"old-3", "Old 3"}}, milliseconds(100));
    const Started refresh(controller().RefreshLocations(std::nullopt));
    // Changed while the request is out, after the refresh has copied the old epoch. The generation
    // stays the same, so only the epoch comparison can drop this answer.
    peer().SetSessionEpoch(controller().session_epoch() + 1);
    ASSERT_TRUE(refresh.Finish());
    EXPECT_EQ(Traced(kDiscarded), 3u);
    EXPECT_EQ(Ids(controller().locations()), service);
    // Still the latest refresh: the loading ends.
    EXPECT_FALSE(controller().locationsLoading());
  }
}

// An HTTP refusal and two unusable bodies must end alike: list and selection kept, loading ended,
// no message, and only the availability flag dropped.
TEST_F(LocationCatalogueTest, AFailedRefreshKeepsTheCatalogueAndTheSelection) {
  Refresh();
  ASSERT_EQ(IdOf(controller().selected_location()), kFrankfurt);
  const struct {
    const char* name;
    RouteFault fault;
  } kCases[] = {
      {"a refusal", RouteFault{503, {}, R"({"error":"unavailable"})"}},
      {"a list that is not one", RouteFault{200, {}, R"({"locations":{}})"}},
      {"not JSON", RouteFault{200, {}, "<html>"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A copy, because the table is const and the flag below still has to be set.
    RouteFault fault = c.fault;
    fault.instead_of_operation = true;
    local_.service().Faults().Add("GET", "/v1/locations", fault);
    Refresh();
    EXPECT_EQ(Ids(controller().locations()),
              (std::vector<std::string>{kAmsterdam, kFrankfurt, kParis}));
    EXPECT_EQ(IdOf(controller().selected_location()), kFrankfurt);
    EXPECT_FALSE(controller().locationCatalogueAvailable());
    EXPECT_FALSE(controller().locationsLoading());
    EXPECT_EQ(controller().message(), std::nullopt);
    // Failures add up over the cases. The pointer difference is the case's index, so the second
    // case expects 1 + 1 = 2 events.
    EXPECT_EQ(std::count_if(trace_.events().begin(), trace_.events().end(),
                            [](const std::string& event) {
                              // Searching backwards from position 0 can match only at the start,
                              // which makes this a prefix test.
                              return event.rfind("locations failed ", 0) == 0;
                            }),
              &c - kCases + 1);
    // A good refresh brings the flag back to true, so the next case sees its own failure clear it.
    Refresh();
    EXPECT_TRUE(controller().locationCatalogueAvailable());
  }
}

// The wanted id is the selection's, else the one the caller prefers, else the one still waiting;
// without one the directory chooses.
TEST_F(LocationCatalogueTest, TheWantedIdSettlesTheSelection) {
  // Competing ids differ within a row, so the result shows which source won. In the first row the
  // selection par-1 stands against fra-1 from both other sources.
  const struct {
    const char* name;
    std::optional<std::string> selected;
    std::optional<std::string> preferred;
    std::optional<std::string> waiting;
    std::optional<std::string> expected;
    std::optional<std::string> still_waiting;
  } kCases[] = {
      {"the selection first", kParis, kFrankfurt, kFrankfurt, kParis, std::nullopt},
      {"then the preferred id", std::nullopt, kParis, kFrankfurt, kParis, std::nullopt},
      {"then the waiting id", std::nullopt, std::nullopt, kParis, kParis, std::nullopt},
      // The first location offering WireGuard, not the list's first.
      {"nothing wanted", std::nullopt, std::nullopt, std::nullopt, kFrankfurt, std::nullopt},
      {"a selection gone from the list", "gone-1", kParis, std::nullopt, std::nullopt, "gone-1"},
      {"a preferred id not in the list", std::nullopt, "gone-2", kParis, std::nullopt, "gone-2"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // All three sources are set anew for each case, because a refresh leaves its outcome behind in
    // the same fields.
    peer().SetSelectedLocation(c.selected ? std::optional(LocationOf({*c.selected, "Somewhere"}))
                                          : std::nullopt);
    peer().SetPendingSelectedLocationId(c.waiting);
    peer().SetSelectedLocationUnavailable(c.waiting.has_value());
    Refresh(c.preferred);
    // A wanted id that is missing does not pass the choice on: with "gone-1" selected, the
    // preferred par-1 is not taken although the list has it.
    EXPECT_EQ(IdOf(controller().selected_location()), c.expected);
    EXPECT_EQ(controller().selectedLocationMissing(), c.still_waiting.has_value());
    EXPECT_EQ(controller().pending_selected_location_id(), c.still_waiting);
  }
}

TEST_F(LocationCatalogueTest, ASelectionThatGoesMissingWaitsForALaterCatalogue) {
  Refresh(kParis);
  ASSERT_EQ(IdOf(controller().selected_location()), kParis);

  // Replaces one answer only; the refresh after it gets the service's three locations again.
  NextCatalogue({{kFrankfurt, "Frankfurt 1"}});
  Refresh();
  // Frankfurt is the only location on offer, yet it does not take the place of the missing choice.
  EXPECT_EQ(controller().selected_location(), std::nullopt);
  EXPECT_TRUE(controller().selectedLocationMissing());
  EXPECT_EQ(controller().pending_selected_location_id(), kParis);

  // No preferred id is given and the selection is empty, so Paris can come back only through the
  // waiting id.
  Refresh();
  EXPECT_EQ(IdOf(controller().selected_location()), kParis);
  EXPECT_FALSE(controller().selectedLocationMissing());
  EXPECT_EQ(controller().pending_selected_location_id(), std::nullopt);
  // Nothing here is saved: the catalogue only settles what was chosen before.
  EXPECT_EQ(WritesOf("selected_location"), 0u);
}

// The page's list follows favourites and recents row by row; a favourite that cannot be saved
// is taken back with its text, a recent list that cannot be saved stays.
TEST_F(LocationCatalogueTest, TheOrderFollowsFavouritesAndRecents) {
  Refresh();
  // Favourites and recents go by id alone.
  const auto location = [](const std::string& id) { return LocationOf({id, ""}); };
  // Without favourites or recents the display names decide: Amsterdam 1, Frankfurt 1, Paris 1.
  EXPECT_EQ(ModelIds(), (std::vector<std::string>{kAmsterdam, kFrankfurt, kParis}));

  RunTask(controller().ToggleFavoriteLocation(location(kParis)));
  EXPECT_EQ(Ids(controller().ordered_locations()),
            (std::vector<std::string>{kParis, kAmsterdam, kFrankfurt}));
  EXPECT_TRUE(controller().IsFavoriteLocation(location(kParis)));
  EXPECT_EQ(WritesOf("favorite_locations"), 1u);

  peer().RecordRecentLocation(kFrankfurt);
  EXPECT_TRUE(controller().IsRecentLocation(location(kFrankfurt)));
  // As a recent location Frankfurt passes Amsterdam but stays behind Paris, since favourites are
  // compared before recents.
  EXPECT_EQ(ModelIds(), (std::vector<std::string>{kParis, kFrankfurt, kAmsterdam}));

  // From here on both lists fail to save. Adding Amsterdam must be undone, with the order as it
  // was before.
  refused_writes_ = {"favorite_locations", "recent_locations"};
  RunTask(controller().ToggleFavoriteLocation(location(kAmsterdam)));
  EXPECT_EQ(controller().favorite_location_ids(), std::vector<std::string>{kParis});
  EXPECT_EQ(controller().preference_message(), kFavoriteSaveFailedText);
  EXPECT_EQ(ModelIds(), (std::vector<std::string>{kParis, kFrankfurt, kAmsterdam}));
  // The opposite direction: a removal that cannot be saved puts the favourite back.
  RunTask(controller().ToggleFavoriteLocation(location(kParis)));
  EXPECT_TRUE(controller().IsFavoriteLocation(location(kParis)));

  peer().RecordRecentLocation(kAmsterdam);
  // The save is detached, so the loop has to turn until it has been tried. Frankfurt's write and
  // this refused one make two.
  ASSERT_TRUE(TurnLoopUntil([&] { return WritesOf("recent_locations") == 2; }));
  EXPECT_EQ(controller().recent_location_ids(), (std::vector<std::string>{kAmsterdam, kFrankfurt}));
  // Amsterdam is now the newest recent and passes Frankfurt, even though its save was refused.
  EXPECT_EQ(ModelIds(), (std::vector<std::string>{kParis, kAmsterdam, kFrankfurt}));
  EXPECT_EQ(model_resets_, 0);
}

TEST_F(LocationCatalogueTest, ThePageSelectsOnlyWhileNothingIsBusy) {
  Refresh();
  // Third in the service's list, which locations() keeps; the page's order plays no part here.
  const Location paris = peer().locations()[2];
  // The saved case comes last because it changes the selection, while the two before it still
  // expect Frankfurt from the refresh.
  const struct {
    const char* name;
    bool busy;
    bool refused;
    std::optional<std::string> selected;
    std::optional<std::string> message;
  } kCases[] = {
      {"busy", true, false, kFrankfurt, std::nullopt},
      {"refused", false, true, kFrankfurt, kSelectedLocationSaveFailedText},
      {"saved", false, false, kParis, std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    peer().SetVerificationRunning(c.busy);
    // A waiting id is put in place for each case: a saved choice must clear it, a busy or refused
    // one must leave it.
    peer().SetSelectedLocationUnavailable(true);
    peer().SetPendingSelectedLocationId("gone-1");
    refused_writes_ =
        c.refused ? std::vector<std::string>{"selected_location"} : std::vector<std::string>{};
    const size_t writes = WritesOf("selected_location");
    RunTask(controller().SelectLocation(paris));
    // When busy, SelectLocation returns before it reaches the store. A refused save still counts
    // as one attempt.
    EXPECT_EQ(WritesOf("selected_location"), writes + (c.busy ? 0 : 1));
    EXPECT_EQ(IdOf(controller().selected_location()), c.selected);
    EXPECT_EQ(controller().preference_message(), c.message);
    const bool saved = c.selected == kParis;
    EXPECT_EQ(controller().selectedLocationMissing(), !saved);
    EXPECT_EQ(controller().pending_selected_location_id(),
              saved ? std::nullopt : std::optional<std::string>("gone-1"));
  }
  peer().SetVerificationRunning(false);
}

TEST_F(LocationCatalogueTest, TheTunnelLocationIsTheCataloguesThenTheDevicesEntry) {
  Refresh();
  // None of these three ids is in the catalogue, so each can be found only in the place where it
  // is put. "bor-1" belongs to a device that is not the current one and must therefore not be
  // found.
  Location last_device = LocationOf({"lyo-1", "Lyon 1"});
  Location own = LocationOf({"nic-1", "Nice 1"});
  Location other = LocationOf({"bor-1", "Bordeaux 1"});
  peer().SetLastDeviceLocation(last_device);
  peer().SetCurrentDeviceId("dev-own");
  peer().SetDevices(
      {VpnDevice{.device_id = "dev-other",
                 .name = "Other",
                 .location = other,
                 .created_at = std::nullopt},
       VpnDevice{
           .device_id = "dev-own", .name = "Own", .location = own, .created_at = std::nullopt}});
  const struct {
    std::optional<std::string> connected;
    std::optional<std::string> expected;
  } kCases[] = {
      {std::nullopt, std::nullopt}, {kParis, kParis},        {"lyo-1", "lyo-1"},
      {"nic-1", "nic-1"},           {"bor-1", std::nullopt}, {"nowhere", std::nullopt},
  };
  for (const auto& c : kCases) {
    peer().SetConnectedLocation(c.connected, std::nullopt);
    const std::optional<Location> tunnel = controller().TunnelLocation();
    EXPECT_EQ(IdOf(tunnel), c.expected) << c.connected.value_or("none");
    if (tunnel) {
      // The map the page reads has to name the same location as TunnelLocation().
      EXPECT_EQ(controller().tunnelLocationValue().value("id").toString().toStdString(),
                *c.expected);
    }
  }
  // The catalogue's own entry, not another of the same id.
  peer().SetLastDeviceLocation(LocationOf({kParis, "Paris (device)"}));
  peer().SetConnectedLocation(kParis, std::nullopt);
  // The last device location now carries the id par-1 too, under another name, so "Paris 1" can
  // come only from the catalogue.
  EXPECT_EQ(controller().TunnelLocation()->display_name, "Paris 1");
}

}  // namespace
}  // namespace kivovpn::app::testing
