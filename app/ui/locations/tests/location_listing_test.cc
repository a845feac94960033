// The locations page's listing as tables over one catalogue: which rows each view lists and in
// what order, the rows' texts, what can be selected under each protocol and while busy, what a
// refresh that drops the open place does, and how the search finds countries.
#include "app/ui/locations/location_listing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QString>
#include <map>
#include <string>
#include <vector>

namespace kivovpn::app::ui {
namespace {

using ::testing::ElementsAreArray;

// Both protocols are the default, so a location fits any preference unless a test narrows its
// list.
Location Make(std::string id, std::string city, std::string country, std::string name,
              std::vector<VpnProtocol> protocols = {VpnProtocol::kWireGuard,
                                                    VpnProtocol::kOpenVpn}) {
  Location location;
  location.id = std::move(id);
  location.city = std::move(city);
  location.country_code = std::move(country);
  location.display_name = std::move(name);
  location.supported_protocols = std::move(protocols);
  location.supported_ip_families = {IpFamily::kIpv4};
  return location;
}

// Paris with two servers, Lyon with one, Frankfurt with two, one server in the United States, one
// in Switzerland, and one under a code that is no country. Given in the controller's order.
std::vector<Location> Catalogue() {
  // Two entries are deliberately untidy: "paris " has another case and a trailing blank, and fra-2
  // has its code in lower case. They must still join Paris and DE, or the counts and keys expected
  // below change. fra-2 is also the one server that offers OpenVPN alone, which the protocol tests
  // rely on.
  return {
      Make("par-1", "Paris", "FR", "Paris 1"),
      Make("par-2", "paris ", "FR", "Paris 2"),
      Make("lyo-1", "Lyon", "FR", "Lyon 1"),
      Make("fra-1", "Frankfurt", "DE", "Frankfurt 1"),
      Make("fra-2", "Frankfurt", "de", "Frankfurt 2", {VpnProtocol::kOpenVpn}),
      Make("nyc-1", "New York", "US", "New York 1"),
      Make("zrh-1", "Zurich", "CH", "Zurich 1"),
      Make("xx1-1", "Nowhere", "XX1", "Nowhere 1"),
  };
}

// The neutral starting point: with the automatic preference and OpenVPN available all eight
// locations fit, and nothing is selected, marked or busy. Tests take their own copy and change
// what they are about.
LocationsSnapshot Snapshot() {
  LocationsSnapshot snapshot;
  snapshot.ordered = Catalogue();
  snapshot.openvpn = OpenVpnAvailability::kAvailable;
  snapshot.preference = VpnProtocolPreference::kAutomatic;
  return snapshot;
}

// Built on the first call and shared by the tests; it is const, so a test that needs other
// behaviour makes its own words.
const LocationWords& French() {
  static const LocationWords words(AppStrings::ForLanguage(AppLanguage::kFrench));
  return words;
}

// Nothing is normalised here: callers pass the code and key in the form the view keeps them, such
// as "FR" and "paris", not "Paris".
LocationsView Open(QString country, std::optional<QString> city = std::nullopt) {
  LocationsView view;
  view.open_country = std::move(country);
  view.open_city = std::move(city);
  return view;
}

LocationsView Searching(QString search, bool favorites_only = false) {
  LocationsView view;
  view.search = std::move(search);
  view.favorites_only = favorites_only;
  return view;
}

// Keeps the listing's order, so the comparisons below also check the sorting.
std::vector<std::string> Keys(const LocationListing& listing) {
  std::vector<std::string> keys;
  for (const LocationRow& row : listing.rows) keys.push_back(row.id.toStdString());
  return keys;
}

// The result points into `listing`, so the listing must be kept in a variable for as long as the
// row is read. An unknown key records a failure and returns an empty static row, which lets the
// remaining checks run without a dangling reference.
const LocationRow& RowOf(const LocationListing& listing, const QString& key) {
  for (const LocationRow& row : listing.rows) {
    if (row.id == key) return row;
  }
  ADD_FAILURE() << "no row " << key.toStdString();
  static const LocationRow kNone;
  return kNone;
}

// The heading's count is of servers, not of rows: the country view has five rows for eight
// servers, and France has two rows for three.
TEST(LocationListing, EachViewListsItsRowsUnderItsHeading) {
  struct Case {
    const char* what;
    LocationsView view;
    const char* heading;
    const char* counted;
    std::vector<std::string> keys;
  };
  const std::vector<Case> cases = {
      // By translated name in code units: "États-Unis" after "XX1" and "Suisse".
      {"countries",
       {},
       "Tous les pays",
       "Serveurs : 8",
       {"location-select-country-DE", "location-select-country-FR", "location-select-country-CH",
        "location-select-country-XX1", "location-select-country-US"}},
      // Cities by title; the one-server city is that server's row under the city's key.
      {"a country",
       Open("FR"),
       "Villes",
       "Serveurs : 3",
       {"location-select-city-FR-lyon", "location-select-city-FR-paris"}},
      // Blanks are no search.
      {"blanks",
       Searching("  "),
       "Tous les pays",
       "Serveurs : 8",
       {"location-select-country-DE", "location-select-country-FR", "location-select-country-CH",
        "location-select-country-XX1", "location-select-country-US"}},
      {"a city",
       Open("FR", "paris"),
       "Serveurs à Paris",
       "Serveurs : 2",
       {"location-server-par-1", "location-server-par-2"}},
      // Every match in the controller's order, whatever is open.
      {"a search",
       Searching(" PARIS "),
       "Serveurs",
       "Serveurs : 2",
       {"location-server-par-1", "location-server-par-2"}},
      // A code no country's name holds in any language ("de" is in the Dutch name of the
      // United States).
      {"a search over the code",
       Searching("xx1"),
       "Serveurs",
       "Serveurs : 1",
       {"location-server-xx1-1"}},
      {"nothing found", Searching("atlantis"), "Serveurs", "Serveurs : 0", {}},
      {"favourites only without any", Searching("", true), "Serveurs", "Serveurs : 0", {}},
  };
  for (const Case& c : cases) {
    // A view with one server per country, or with none found, goes through the same call; an empty
    // result is a listing with no rows and a count of 0, not a missing one.
    const LocationListing listing = BuildLocationListing(Snapshot(), c.view, French());
    EXPECT_EQ(listing.heading.toStdString(), c.heading) << c.what;
    EXPECT_EQ(listing.counted.toStdString(), c.counted) << c.what;
    EXPECT_THAT(Keys(listing), ElementsAreArray(c.keys)) << c.what;
  }
}

// The same catalogue as under French, but "France" now sorts before "Germany" and "United States"
// before "XX1", so the order has to come from the translated names and not from the codes.
TEST(LocationListing, CountriesFollowTheirNamesInTheInterfaceLanguage) {
  const LocationWords english(AppStrings::ForLanguage(AppLanguage::kEnglish));
  const LocationListing listing = BuildLocationListing(Snapshot(), {}, english);
  EXPECT_THAT(Keys(listing),
              ElementsAreArray({"location-select-country-FR", "location-select-country-DE",
                                "location-select-country-CH", "location-select-country-US",
                                "location-select-country-XX1"}));
  EXPECT_EQ(listing.heading, "All countries");
  // fra-2 carries the code "de", so a count of two servers shows that it was filed under DE.
  EXPECT_EQ(RowOf(listing, "location-select-country-DE").counts, "Cities: 1 · Servers: 2");
}

// Choosing a group row selects one server, its candidate. Without a selection in the group that is
// the first fitting server in the controller's order: fra-1 for Germany, par-1 for Paris.
TEST(LocationListing, GroupRowsStandForTheirCandidate) {
  LocationsSnapshot selected = Snapshot();
  // fra-2 comes second in Germany, so it becomes the candidate because it is selected and not
  // because of its place.
  selected.selected_id = "fra-2";
  struct Case {
    const char* what;
    LocationsSnapshot snapshot;
    LocationsView view;
    const char* key;
    const char* title;
    const char* counts;
    const char* detail;
    const char* candidate;
    bool selected;
    const char* accessible;
  };
  const std::vector<Case> cases = {
      {"a country",
       Snapshot(),
       {},
       "location-select-country-DE",
       "Allemagne",
       "Villes : 1 · Serveurs : 2",
       "Choisir : Frankfurt 1",
       "fra-1",
       false,
       "Sélectionner Allemagne, Choisir : Frankfurt 1, Villes : 1 · Serveurs : 2"},
      // The selected server is the candidate wherever it fits the preference.
      {"a country holding the selection",
       selected,
       {},
       "location-select-country-DE",
       "Allemagne",
       "Villes : 1 · Serveurs : 2",
       "Sélectionné : Frankfurt 2",
       "fra-2",
       true,
       "Sélectionner Allemagne, Sélectionné : Frankfurt 2, Villes : 1 · Serveurs : 2"},
      {"a city", Snapshot(), Open("FR"), "location-select-city-FR-paris", "Paris", "Serveurs : 2",
       "Choisir : Paris 1", "par-1", false, "Sélectionner Paris, Choisir : Paris 1, Serveurs : 2"},
      {"a code that is no country",
       Snapshot(),
       {},
       "location-select-country-XX1",
       "XX1",
       "Villes : 1 · Serveurs : 1",
       "Choisir : Nowhere 1",
       "xx1-1",
       false,
       "Sélectionner XX1, Choisir : Nowhere 1, Villes : 1 · Serveurs : 1"},
  };
  // The accessible name is built from the other texts: the verb with the title, then the detail,
  // then the counts. A change to any of them must be carried over to the last column.
  for (const Case& c : cases) {
    const LocationListing listing = BuildLocationListing(c.snapshot, c.view, French());
    const LocationRow& row = RowOf(listing, c.key);
    EXPECT_EQ(row.title.toStdString(), c.title) << c.what;
    EXPECT_EQ(row.counts.toStdString(), c.counts) << c.what;
    EXPECT_EQ(row.detail.toStdString(), c.detail) << c.what;
    EXPECT_EQ(row.candidate_id.toStdString(), c.candidate) << c.what;
    EXPECT_EQ(row.selected, c.selected) << c.what;
    EXPECT_TRUE(row.selectable) << c.what;
    EXPECT_EQ(row.accessible_name.toStdString(), c.accessible) << c.what;
  }

  // Opening a group is separate from choosing it, so its control has a key of its own,
  // "location-open-…" beside "location-select-…", and carries the place it leads to.
  const LocationListing countries = BuildLocationListing(Snapshot(), {}, French());
  const LocationRow& germany = RowOf(countries, "location-select-country-DE");
  EXPECT_EQ(germany.open_key, "location-open-country-DE");
  EXPECT_EQ(germany.open_label, "Villes");
  EXPECT_EQ(germany.open_tooltip, "Villes de Allemagne");
  EXPECT_EQ(germany.open_country, "DE");
  // A city row carries its country as well as its key, because the view needs both to open a city.
  const LocationListing cities = BuildLocationListing(Snapshot(), Open("FR"), French());
  const LocationRow& paris = RowOf(cities, "location-select-city-FR-paris");
  EXPECT_EQ(paris.open_key, "location-open-city-FR-paris");
  EXPECT_EQ(paris.open_label, "Serveurs");
  EXPECT_EQ(paris.open_tooltip, "Serveurs à Paris");
  EXPECT_EQ(paris.open_country, "FR");
  EXPECT_EQ(paris.open_city, "paris");
}

TEST(LocationListing, ServerRowsSayWhatHoldsForThem) {
  // par-2 gets all three marks and par-1 just the recent one, so a flag read from the wrong list
  // shows up as a wrong row.
  LocationsSnapshot marked = Snapshot();
  marked.selected_id = "par-2";
  marked.favorite_ids = {"par-2"};
  marked.recent_ids = {"par-2", "par-1"};
  struct Case {
    const char* what;
    LocationsView view;
    const char* key;
    const char* title;
    const char* detail;
    bool favorite;
    bool recent;
    bool selected;
    const char* favorite_tooltip;
    const char* accessible;
  };
  // The second line uses the server's own city, trimmed but not re-cased: par-2 says "paris ·
  // France" although its group is titled "Paris". In a one-server city the city becomes the title
  // and the display name moves to the second line, while the accessible name still starts with the
  // display name. The marks follow in a fixed order: favourite, recent, selected.
  const std::vector<Case> cases = {
      {"favourite, recent and selected", Open("FR", "paris"), "location-server-par-2", "Paris 2",
       "paris · France", true, true, true, "Retirer des favoris",
       "Paris 2, paris, France, Favori, Récent, Sélectionné"},
      {"only recent", Open("FR", "paris"), "location-server-par-1", "Paris 1", "Paris · France",
       false, true, false, "Ajouter aux favoris", "Paris 1, Paris, France, Récent"},
      {"a one-server city", Open("FR"), "location-select-city-FR-lyon", "Lyon", "Lyon 1", false,
       false, false, "Ajouter aux favoris", "Lyon 1, Lyon, France"},
      {"a found server", Searching("zur"), "location-server-zrh-1", "Zurich 1", "Zurich · Suisse",
       false, false, false, "Ajouter aux favoris", "Zurich 1, Zurich, Suisse"},
  };
  for (const Case& c : cases) {
    const LocationListing listing = BuildLocationListing(marked, c.view, French());
    const LocationRow& row = RowOf(listing, c.key);
    // This holds for Lyon too: its key looks like a group's, but the row is a server row and can
    // be marked as a favourite.
    EXPECT_EQ(row.kind, LocationRowKind::kServer) << c.what;
    EXPECT_EQ(row.title.toStdString(), c.title) << c.what;
    EXPECT_EQ(row.detail.toStdString(), c.detail) << c.what;
    EXPECT_EQ(row.favorite, c.favorite) << c.what;
    EXPECT_EQ(row.recent, c.recent) << c.what;
    EXPECT_EQ(row.selected, c.selected) << c.what;
    EXPECT_EQ(row.favorite_tooltip.toStdString(), c.favorite_tooltip) << c.what;
    EXPECT_EQ(row.accessible_name.toStdString(), c.accessible) << c.what;
  }
  // The blank search shows that the favourites filter works without any query.
  EXPECT_EQ(BuildLocationListing(marked, Searching("", true), French()).favorites_count, 1);
  EXPECT_THAT(Keys(BuildLocationListing(marked, Searching("", true), French())),
              ElementsAreArray({"location-server-par-2"}));
}

// For a location, or a whole group, that does not offer the protocol; the default line of the
// cases below.
constexpr char kNoServer[] = "Aucun serveur compatible avec le protocole choisi.";
// For a location that offers OpenVPN, and has nothing else to fall back on, when the runtime is
// missing here.
constexpr char kNoOpenVpn[] = "OpenVPN indisponible";

// Which rows can be chosen: the protocol preference, the OpenVPN runtime and a running command;
// and what a row that cannot be chosen says: a server is blamed only when it lacks the protocol,
// never for OpenVPN missing on this computer.
TEST(LocationListing, OnlyCompatibleRowsCanBeChosenAndNoneWhileBusy) {
  struct Case {
    const char* what;
    VpnProtocolPreference preference;
    OpenVpnAvailability openvpn;
    bool busy;
    // Per location id: whether its server row fits; none fits means every row is incompatible.
    std::map<std::string, bool> fits;
    // The line of a row that does not fit.
    const char* unusable = kNoServer;
  };
  // Starting from a full map gives every catalogue id an entry, which the lookup with `at` below
  // needs.
  const std::map<std::string, bool> all = {{"par-1", true}, {"par-2", true}, {"lyo-1", true},
                                           {"fra-1", true}, {"fra-2", true}, {"nyc-1", true},
                                           {"zrh-1", true}, {"xx1-1", true}};
  // Serves two cases: fra-2 drops out when WireGuard is preferred, and also under the automatic
  // preference when the OpenVPN runtime is missing. The other seven offer WireGuard and fit both
  // times.
  std::map<std::string, bool> without_openvpn_only = all;
  without_openvpn_only["fra-2"] = false;
  std::map<std::string, bool> none = all;
  for (auto& [id, fits] : none) fits = false;
  // The two cases that share a map differ in the reason given for fra-2: under WireGuard the
  // server lacks the protocol, while under automatic it is this computer that lacks OpenVPN. With
  // OpenVPN preferred and no runtime, all eight offer the protocol, so every row names the
  // runtime.
  const std::vector<Case> cases = {
      {"automatic", VpnProtocolPreference::kAutomatic, OpenVpnAvailability::kAvailable, false, all},
      {"WireGuard", VpnProtocolPreference::kWireGuard, OpenVpnAvailability::kAvailable, false,
       without_openvpn_only},
      {"OpenVPN without its runtime", VpnProtocolPreference::kOpenVpn,
       OpenVpnAvailability::kUnavailable, false, none, kNoOpenVpn},
      {"automatic without the OpenVPN runtime", VpnProtocolPreference::kAutomatic,
       OpenVpnAvailability::kUnavailable, false, without_openvpn_only, kNoOpenVpn},
      {"busy", VpnProtocolPreference::kAutomatic, OpenVpnAvailability::kAvailable, true, all},
  };
  // One view for each level, countries, cities and servers, so group rows are checked as well as
  // server rows.
  const std::vector<LocationsView> views = {{}, Open("FR"), Open("FR", "paris"), Searching("")};
  for (const Case& c : cases) {
    LocationsSnapshot snapshot = Snapshot();
    snapshot.preference = c.preference;
    snapshot.openvpn = c.openvpn;
    snapshot.busy = c.busy;
    // Searching for a location's own display name brings up its server row directly, whatever
    // group it would sit in, and under the "location-server-" key even for a one-server city such
    // as Zurich.
    for (const Location& location : snapshot.ordered) {
      const LocationListing found = BuildLocationListing(
          snapshot, Searching(QString::fromStdString(location.display_name)), French());
      const LocationRow& row =
          RowOf(found, QStringLiteral("location-server-") + QString::fromStdString(location.id));
      // `at` throws for an id without an entry, so a location added to the catalogue alone stops
      // the test instead of counting as unfit.
      const bool fits = c.fits.at(location.id);
      EXPECT_EQ(row.compatible, fits) << c.what << " " << location.id;
      // Being busy blocks the choice but leaves `compatible` true: the row can be chosen again
      // when the command ends, and is not shown as unfit.
      EXPECT_EQ(row.selectable, fits && !c.busy) << c.what << " " << location.id;
      if (!fits) {
        EXPECT_EQ(row.detail, c.unusable) << c.what;
        EXPECT_TRUE(row.candidate_id.isEmpty()) << c.what;
      }
    }
    // Groups are checked just where the answer is the same for every row. In the mixed cases a
    // group may still be chosen: under WireGuard, Germany keeps fra-1 as its candidate although
    // fra-2 does not fit.
    for (const LocationsView& view : views) {
      for (const LocationRow& row : BuildLocationListing(snapshot, view, French()).rows) {
        if (c.busy || c.fits == none) {
          EXPECT_FALSE(row.selectable) << c.what << " " << row.id.toStdString();
        }
        if (c.fits == none) {
          EXPECT_EQ(row.detail, c.unusable) << c.what << " " << row.id.toStdString();
        }
      }
    }
  }
  // A group is blamed only when none of its servers offers the protocol.
  LocationsSnapshot openvpn_missing = Snapshot();
  openvpn_missing.preference = VpnProtocolPreference::kOpenVpn;
  openvpn_missing.openvpn = OpenVpnAvailability::kUnavailable;
  // No server can be used here, but for different reasons. Germany has fra-2, which offers
  // OpenVPN, so the missing runtime is what stands in the way; France has par-1 with WireGuard
  // alone, so the protocol is what it lacks.
  openvpn_missing.ordered = {
      Make("fra-1", "Frankfurt", "DE", "Frankfurt 1", {VpnProtocol::kWireGuard}),
      Make("fra-2", "Frankfurt", "DE", "Frankfurt 2", {VpnProtocol::kOpenVpn}),
      Make("par-1", "Paris", "FR", "Paris 1", {VpnProtocol::kWireGuard})};
  const LocationListing countries = BuildLocationListing(openvpn_missing, {}, French());
  EXPECT_EQ(RowOf(countries, "location-select-country-DE").detail, kNoOpenVpn);
  EXPECT_EQ(RowOf(countries, "location-select-country-FR").detail, kNoServer);
  // Inside the group each server answers for itself: fra-1 lacks the protocol even though its
  // country and city name the runtime.
  const LocationListing frankfurt =
      BuildLocationListing(openvpn_missing, Open("DE", "frankfurt"), French());
  EXPECT_EQ(RowOf(frankfurt, "location-server-fra-1").detail, kNoServer);
  EXPECT_EQ(RowOf(frankfurt, "location-server-fra-2").detail, kNoOpenVpn);
}

TEST(LocationListing, APlaceThatWentIsClosed) {
  LocationsSnapshot without_paris = Snapshot();
  // Both spellings have to go, since either one alone would keep the key "paris" alive. Lyon
  // stays, so France remains open.
  std::erase_if(without_paris.ordered,
                [](const Location& l) { return l.city == "Paris" || l.city == "paris "; });
  LocationsSnapshot without_france = Snapshot();
  // Takes Lyon along with Paris, so the country has no location left.
  std::erase_if(without_france.ordered, [](const Location& l) { return l.country_code == "FR"; });
  struct Case {
    const char* what;
    LocationsSnapshot snapshot;
    std::optional<QString> country;
    std::optional<QString> city;
    const char* heading;
  };
  // The same open place is tried against each catalogue. A city cannot stay open without its
  // country, so losing France clears both.
  const std::vector<Case> cases = {
      {"still there", Snapshot(), "FR", "paris", "Serveurs à Paris"},
      {"the city went", without_paris, "FR", std::nullopt, "Villes"},
      {"the country went", without_france, std::nullopt, std::nullopt, "Tous les pays"},
  };
  for (const Case& c : cases) {
    const LocationListing listing = BuildLocationListing(c.snapshot, Open("FR", "paris"), French());
    EXPECT_EQ(listing.open_country, c.country) << c.what;
    EXPECT_EQ(listing.open_city, c.city) << c.what;
    EXPECT_EQ(listing.heading.toStdString(), c.heading) << c.what;
  }
  // The view holds the key "paris", while the breadcrumb shows the title from the catalogue, here
  // the spelling of the first Paris server.
  const LocationListing open = BuildLocationListing(Snapshot(), Open("FR", "paris"), French());
  EXPECT_EQ(open.open_country_name, "France");
  EXPECT_EQ(open.open_city_title, "Paris");
  // A search keeps what is open for when it ends.
  LocationsView searching = Open("FR", "paris");
  // Zurich lies outside the open city, so the search looks past it, yet the open city is reported
  // unchanged and the page can return to it.
  searching.search = QStringLiteral("zurich");
  const LocationListing found = BuildLocationListing(Snapshot(), searching, French());
  EXPECT_TRUE(found.filtering);
  EXPECT_EQ(found.open_city, QStringLiteral("paris"));
}

TEST(LocationListing, TheCountrySearchAsksOncePerCountryAndFindsOtherLanguagesNames) {
  // A copy of its own, because the matcher is replaced below and the shared French words are
  // const.
  LocationWords counting(AppStrings::ForLanguage(AppLanguage::kFrench));
  std::map<QString, int> asked;
  // `asked` is captured by reference and must outlive the listings built with this matcher. The
  // strings are captured by copy, so the lambda does not refer back to the object that holds it.
  counting.country_matches = [&asked, strings = counting.strings](QStringView code,
                                                                  QStringView query) {
    // A new code starts at 0, so its first question counts as 1.
    ++asked[code.toString()];
    // The real matcher still gives the answer, so counting does not change which rows are found.
    return strings.CountryMatches(code, query);
  };
  // The English name under the French interface.
  const LocationListing germany = BuildLocationListing(Snapshot(), Searching("GERMANY"), counting);
  // No city or display name in the catalogue holds "germany", so both rows come from the country
  // search, including fra-2 with its lower-case code.
  EXPECT_THAT(Keys(germany), ElementsAreArray({"location-server-fra-1", "location-server-fra-2"}));
  for (const auto& [code, times] : asked) EXPECT_EQ(times, 1) << code.toStdString();
  // Eight locations but five countries: FR, DE, US, CH and XX1. Asking with the raw "de" would add
  // a sixth entry.
  EXPECT_EQ(asked.size(), 5u);

  // Without this the second search would add to the first one's counts and FR would stand at 2.
  asked.clear();
  const LocationListing france = BuildLocationListing(Snapshot(), Searching("franc"), counting);
  // Part of a name is enough, and "Frankfurt" does not hold "franc". The rows keep the
  // controller's order, Paris before Lyon, unlike the list of cities, which is sorted by title.
  EXPECT_THAT(Keys(france), ElementsAreArray({"location-server-par-1", "location-server-par-2",
                                              "location-server-lyo-1"}));
  // A country never asked about would read as 0 here, so this also fails if the search skips the
  // question.
  EXPECT_EQ(asked[QStringLiteral("FR")], 1);
}

}  // namespace
}  // namespace kivovpn::app::ui
