/*
 * Builds the locations page's listing as plain data from a snapshot, the view state and the
 * translated words. BuildLocationListing groups the ordered locations by country and city,
 * resolves the open country and city, and then fills the rows from one of four sources: search
 * results, a city's servers, the countries, or a country's cities. ListingBuilder makes the rows
 * and applies the shared rules for candidate, selection and availability, while LocationSearch
 * decides what passes the filter. Both helpers keep references to the inputs and live for a single
 * build.
 */
#include "app/ui/locations/location_listing.h"

#include <QHash>
#include <algorithm>
#include <utility>

#include "app/texts/fill_placeholders.h"
#include "windows/runner/platform/core/ascii_case.h"

namespace kivovpn::app::ui {
namespace {

constexpr char kNoCompatibleServerText[] = "Aucun serveur compatible avec le protocole choisi.";
// Where only OpenVPN's absence on this computer holds a location back: not the servers' fault.
constexpr char kOpenVpnUnavailableText[] = "OpenVPN indisponible";

QString FromUtf8(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

bool Contains(const std::vector<std::string>& ids, const std::string& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// One build of the listing: the snapshot, the view and the words, and the rows' common rules.
class ListingBuilder {
 public:
  // Keeps references, so the snapshot and the words must outlive the builder.
  ListingBuilder(const LocationsSnapshot& snapshot, const LocationWords& words)
      : snapshot_(snapshot), words_(words) {}

  bool IsSelected(const std::optional<Location>& location) const {
    // Both sides must be present: no candidate and no selection do not count as a match.
    return location && snapshot_.selected_id && location->id == *snapshot_.selected_id;
  }

  std::optional<Location> Candidate(const std::vector<Location>& locations) const {
    std::optional<std::string_view> selected;
    if (snapshot_.selected_id) selected = *snapshot_.selected_id;
    // Passes the current selection along as a view into the snapshot's string. An empty result
    // means that nothing in the group can be used now, and callers turn it into an explanation.
    return PreferredLocationForGroup(locations, snapshot_.openvpn, snapshot_.preference, selected);
  }

  // The line of a row that nothing in it can serve.
  QString UnusableText(LocationFit fit) const {
    return words_.Text(fit == LocationFit::kOpenVpnUnavailable ? kOpenVpnUnavailableText
                                                               : kNoCompatibleServerText);
  }

  QString CountryName(const std::string& code) const {
    return words_.strings.CountryName(FromUtf8(code));
  }

  // A country row or a city row: both stand for their servers' candidate.
  LocationRow Group(LocationRowKind kind, const std::string& country_code, QString title,
                    QString counts, const std::vector<Location>& servers) const {
    LocationRow row;
    row.kind = kind;
    row.country_code = FromUtf8(country_code);
    row.title = std::move(title);
    row.counts = std::move(counts);
    const std::optional<Location> candidate = Candidate(servers);
    // Without a candidate the row explains why, keeps an empty candidate_id and cannot be
    // selected.
    if (!candidate) {
      row.detail = UnusableText(FitOfGroup(servers, snapshot_.openvpn, snapshot_.preference));
    } else {
      row.detail =
          words_.Filled(IsSelected(candidate) ? "Sélectionné : {server}" : "Choisir : {server}",
                        u"{server}", FromUtf8(candidate->display_name));
      row.candidate_id = FromUtf8(candidate->id);
    }
    // The group is marked when its candidate is the selected location, not merely when the
    // selected location is somewhere in the group.
    row.selected = IsSelected(candidate);
    row.selectable = candidate.has_value() && !snapshot_.busy;
    // Read from the finished title, detail and counts, so it has to come after they are set.
    row.accessible_name = words_.Filled("Sélectionner {name}", u"{name}", row.title) +
                          QStringLiteral(", ") + row.detail + QStringLiteral(", ") + row.counts;
    return row;
  }

  LocationRow Country(const CountryLocationGroup& country) const {
    const QString name = CountryName(country.key);
    LocationRow row =
        Group(LocationRowKind::kCountry, country.key, name,
              words_.strings.CityCount(static_cast<qint64>(country.cities.size())) +
                  QStringLiteral(" · ") +
                  words_.strings.ServerCount(static_cast<qint64>(country.locations.size())),
              country.locations);
    const QString code = FromUtf8(country.key);
    // Keys use the country code, not the translated name, so a change of language keeps the rows'
    // identity: "FR" gives "location-select-country-FR".
    row.id = QStringLiteral("location-select-country-") + code;
    row.open_key = QStringLiteral("location-open-country-") + code;
    row.open_label = words_.Text("Villes");
    row.open_tooltip = words_.Filled("Villes de {name}", u"{name}", name);
    row.open_country = code;
    return row;
  }

  LocationRow City(const CountryLocationGroup& country, const CityLocationGroup& city) const {
    const QString title = FromUtf8(city.label);
    LocationRow row = Group(LocationRowKind::kCity, country.key, title,
                            words_.strings.ServerCount(static_cast<qint64>(city.locations.size())),
                            city.locations);
    // The country code keeps cities of the same name in two countries apart: "FR" with the label
    // "Paris" gives "FR-paris".
    const QString suffix = FromUtf8(country.key) + QStringLiteral("-") + CityKey(city.label);
    row.id = QStringLiteral("location-select-city-") + suffix;
    row.open_key = QStringLiteral("location-open-city-") + suffix;
    row.open_label = words_.Text("Serveurs");
    row.open_tooltip = words_.Filled("Serveurs à {name}", u"{name}", title);
    row.open_country = FromUtf8(country.key);
    // This is the value the view holds as its open city; BuildLocationListing finds the city again
    // by comparing CityKey of the labels with it.
    row.open_city = CityKey(city.label);
    return row;
  }

  // Makes a server's row. With city_title and key it stands in for a city that has one server: the
  // city becomes the title and the server's name moves to the detail line.
  LocationRow Server(const Location& location, const std::optional<QString>& city_title = {},
                     const std::optional<QString>& key = {}) const {
    LocationRow row;
    row.kind = LocationRowKind::kServer;
    row.id = key ? *key : QStringLiteral("location-server-") + FromUtf8(location.id);
    row.location_id = FromUtf8(location.id);
    row.country_code = FromUtf8(location.country_code);
    const QString display_name = FromUtf8(location.display_name);
    const QString country_name = CountryName(location.country_code);
    const QString city = FromUtf8(location.city).trimmed();
    // A single server goes through the same choice as a group, so server rows and group rows agree
    // on what is usable.
    row.compatible = Candidate({location}).has_value();
    row.title = city_title ? *city_title : display_name;
    // The reason a server cannot be used takes the detail line before the server or place name
    // does.
    if (!row.compatible) {
      row.detail = UnusableText(FitOfLocation(location, snapshot_.openvpn, snapshot_.preference));
    } else if (city_title) {
      row.detail = display_name;
    } else {
      row.detail = city + QStringLiteral(" · ") + country_name;
    }
    if (row.compatible) row.candidate_id = row.location_id;
    // Depends on the id alone, so the selected server stays marked even while the chosen protocol
    // cannot use it.
    row.selected = snapshot_.selected_id && location.id == *snapshot_.selected_id;
    // Being busy blocks the choice but leaves candidate_id and the compatible flag as they are, so
    // the row does not look unsupported in the meantime.
    row.selectable = row.compatible && !snapshot_.busy;
    row.favorite = Contains(snapshot_.favorite_ids, location.id);
    row.recent = Contains(snapshot_.recent_ids, location.id);
    row.favorite_tooltip =
        words_.Text(row.favorite ? "Retirer des favoris" : "Ajouter aux favoris");
    const QString separator = QStringLiteral(", ");
    // Starts from the server's own name even where the visible title is the city's. The states are
    // appended as words, so they can be heard as well as seen.
    row.accessible_name = display_name + separator + city + separator + country_name;
    if (row.favorite) row.accessible_name += separator + words_.Text("Favori");
    if (row.recent) row.accessible_name += separator + words_.Text("Récent");
    if (row.selected) row.accessible_name += separator + words_.Text("Sélectionné");
    return row;
  }

 private:
  const LocationsSnapshot& snapshot_;
  const LocationWords& words_;
};

// The search over the ordered locations; the country search runs once per country.
class LocationSearch {
 public:
  LocationSearch(const LocationsSnapshot& snapshot, const LocationsView& view,
                 const LocationWords& words)
      : snapshot_(snapshot),
        words_(words),
        query_(view.search.trimmed().toLower()),
        favorites_only_(view.favorites_only) {}

  // The query is already trimmed, so a search text of nothing but spaces does not count as
  // filtering.
  bool Filtering() const { return !query_.isEmpty() || favorites_only_; }

  // Not const, because it fills the country cache. The favourites filter and the query both have
  // to pass: with both active, a favourite that does not match the query is left out.
  bool Matches(const Location& location) {
    if (favorites_only_ && !Contains(snapshot_.favorite_ids, location.id)) return false;
    if (query_.isEmpty()) return true;
    // Plain substring tests on lower-cased text come first: the search " Par " becomes "par" and
    // finds a server in "Paris" without asking about the country.
    if (FromUtf8(location.display_name).toLower().contains(query_) ||
        FromUtf8(location.city).toLower().contains(query_) ||
        FromUtf8(location.country_code).toLower().contains(query_)) {
      return true;
    }
    // Trimmed and upper-cased so that spellings such as "fr" and "FR" share one cache entry. A
    // negative answer is cached as well, and the cache fits this query alone, so a new search
    // needs a new object.
    const QString code = FromUtf8(location.country_code).trimmed().toUpper();
    auto known = country_matches_.constFind(code);
    if (known == country_matches_.cend()) {
      known = country_matches_.insert(code, words_.country_matches(code, query_));
    }
    return *known;
  }

 private:
  const LocationsSnapshot& snapshot_;
  const LocationWords& words_;
  QString query_;
  bool favorites_only_;
  QHash<QString, bool> country_matches_;
};

}  // namespace

LocationWords::LocationWords(AppStrings strings_in)
    : strings(strings_in), country_matches([strings_in](QStringView code, QStringView query) {
        // Captures its own copy of the strings instead of this, so it stays valid when the
        // LocationWords object is copied or moved.
        return strings_in.CountryMatches(code, query);
      }) {}

QString LocationWords::Filled(std::string_view source, QStringView placeholder,
                              const QString& value) const {
  // Strips the braces, because the map is keyed by the bare name: "{name}" has 6 characters, and
  // mid(1, 4) leaves "name". The placeholder must therefore be passed with its braces.
  const QString name = placeholder.mid(1, placeholder.size() - 2).toString();
  return FillPlaceholders(strings.Text(source), QVariantMap{{name, value}});
}

// The same function makes the key and checks it, so the letter case of a city's label does not
// matter as long as both sides go through here.
QString CityKey(std::string_view city_title) { return FromUtf8(platform::LowerAscii(city_title)); }

LocationListing BuildLocationListing(const LocationsSnapshot& snapshot, const LocationsView& view,
                                     const LocationWords& words) {
  const ListingBuilder build(snapshot, words);
  LocationListing listing;

  // Must stay unchanged until the function returns: open_country, open_city and the sorted city
  // pointers below point into it.
  std::vector<CountryLocationGroup> countries = BuildLocationDirectory(snapshot.ordered);
  // Translated once up front, so that the sort does not look names up at each comparison.
  std::vector<QString> names;
  names.reserve(countries.size());
  for (const CountryLocationGroup& country : countries)
    names.push_back(build.CountryName(country.key));
  std::vector<size_t> order(countries.size());
  // Indexes are sorted instead of the groups, which keeps names and countries lined up: for the
  // names "Suisse", "France" the order becomes 1, 0.
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Code-unit order of the translated names, as the user reads them; equal names keep the order
  // of their first location.
  std::stable_sort(order.begin(), order.end(),
                   [&names](size_t a, size_t b) { return names[a] < names[b]; });

  const CountryLocationGroup* open_country = nullptr;
  const CityLocationGroup* open_city = nullptr;
  // A key that matches no country leaves the pointer null and the listing's open country unset,
  // which is how the caller learns that it is gone.
  if (view.open_country) {
    for (const CountryLocationGroup& country : countries) {
      if (FromUtf8(country.key) == *view.open_country) {
        open_country = &country;
        break;
      }
    }
  }
  // Searched within the open country alone, so a city key needs no country part and a lost country
  // closes its city too.
  if (open_country != nullptr && view.open_city) {
    for (const CityLocationGroup& city : open_country->cities) {
      if (CityKey(city.label) == *view.open_city) {
        open_city = &city;
        break;
      }
    }
  }
  // Set even while a filter hides the open place, so clearing the search leads back to it.
  if (open_country != nullptr) {
    listing.open_country = FromUtf8(open_country->key);
    listing.open_country_name = build.CountryName(open_country->key);
  }
  if (open_city != nullptr) {
    listing.open_city = CityKey(open_city->label);
    listing.open_city_title = FromUtf8(open_city->label);
  }

  // Counted over the whole catalogue, whatever is filtered or open; a favourite whose location is
  // no longer listed does not count.
  for (const Location& location : snapshot.ordered) {
    if (Contains(snapshot.favorite_ids, location.id)) ++listing.favorites_count;
  }

  LocationSearch search(snapshot, view, words);
  listing.filtering = search.Filtering();
  size_t counted = 0;
  // The order of the branches is the priority: a filter searches all locations regardless of what
  // is open, and an open city comes before its country. Results keep the snapshot's order.
  if (listing.filtering) {
    for (const Location& location : snapshot.ordered) {
      if (search.Matches(location)) listing.rows.push_back(build.Server(location));
    }
    counted = listing.rows.size();
    listing.heading = words.Text("Serveurs");
  } else if (open_city != nullptr) {
    for (const Location& location : open_city->locations) {
      listing.rows.push_back(build.Server(location));
    }
    counted = open_city->locations.size();
    listing.heading = words.Filled("Serveurs à {name}", u"{name}", FromUtf8(open_city->label));
  } else if (open_country == nullptr) {
    for (size_t index : order) listing.rows.push_back(build.Country(countries[index]));
    // Counts servers, not rows: two countries with five servers between them show two rows and
    // count five.
    counted = snapshot.ordered.size();
    listing.heading = words.Text("Tous les pays");
  } else {
    // Pointers are sorted so that the groups stay where open_city points. Labels are compared by
    // code unit, and equal ones keep their order.
    std::vector<const CityLocationGroup*> cities;
    for (const CityLocationGroup& city : open_country->cities) cities.push_back(&city);
    std::stable_sort(cities.begin(), cities.end(),
                     [](const CityLocationGroup* a, const CityLocationGroup* b) {
                       return FromUtf8(a->label) < FromUtf8(b->label);
                     });
    for (const CityLocationGroup* city : cities) {
      // A city with one server is shown as that server, so choosing it needs no further page.
      if (city->locations.size() == 1) {
        // Must match the id that City builds, so the row keeps its identity when a city grows from
        // one server to two or shrinks back.
        const QString key = QStringLiteral("location-select-city-") + FromUtf8(open_country->key) +
                            QStringLiteral("-") + CityKey(city->label);
        listing.rows.push_back(build.Server(city->locations.front(), FromUtf8(city->label), key));
      } else {
        listing.rows.push_back(build.City(*open_country, *city));
      }
    }
    // The rows are cities here, but the count is again the country's servers.
    counted = open_country->locations.size();
    listing.heading = words.Text("Villes");
  }
  listing.counted = words.strings.ServerCount(static_cast<qint64>(counted));
  return listing;
}

}  // namespace kivovpn::app::ui
