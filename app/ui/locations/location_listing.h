// What the locations page lists for one state of the controller and of the page's view: the rows
// (countries, cities, servers) with their texts in the interface language, the heading and its
// count, the favourites count and the open country and city that still exist. Pure: no window, no
// controller, so its rules are tested as tables.
#pragma once

#include <QString>
#include <QStringView>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/model/location_directory.h"
#include "app/model/models.h"
#include "app/texts/app_strings.h"

namespace kivovpn::app::ui {

// The controller's state the listing reads.
struct LocationsSnapshot {
  // In the controller's order (favourites, recents, names).
  std::vector<Location> ordered;
  std::optional<std::string> selected_id;
  OpenVpnAvailability openvpn = OpenVpnAvailability::kUnavailable;
  VpnProtocolPreference preference = VpnProtocolPreference::kWireGuard;
  std::vector<std::string> favorite_ids;
  std::vector<std::string> recent_ids;
  bool busy = false;
};

// The page's own state: what the user typed and opened.
struct LocationsView {
  QString search;
  bool favorites_only = false;
  // A country code (trimmed, upper-case) and a city key (the city title lower-cased).
  std::optional<QString> open_country;
  std::optional<QString> open_city;
};

// The words of the interface language. The country search is separate so a test can count it.
struct LocationWords {
  explicit LocationWords(AppStrings strings);

  AppStrings strings;
  std::function<bool(QStringView code, QStringView query)> country_matches;

  QString Text(std::string_view source) const { return strings.Text(source); }
  // The translation of `source` with its one placeholder `{name}` (or the like) filled in.
  QString Filled(std::string_view source, QStringView placeholder, const QString& value) const;
};

enum class LocationRowKind { kCountry, kCity, kServer };

struct LocationRow {
  // The row's automation key, unique in a listing: "location-select-country-DE",
  // "location-select-city-DE-frankfurt" (a city row, or a one-server city's server row),
  // "location-server-<id>".
  QString id;
  LocationRowKind kind = LocationRowKind::kServer;
  QString country_code;
  QString title;
  // Group rows: the counts and the server line. Server rows: the second line (the display name,
  // "city · country", or the incompatibility text) in `detail`.
  QString counts;
  QString detail;
  // The location choosing this row selects; empty when none fits the protocol preference.
  QString candidate_id;
  bool selectable = false;
  bool selected = false;
  // Server rows.
  QString location_id;
  bool compatible = true;
  bool favorite = false;
  bool recent = false;
  QString favorite_tooltip;
  // Group rows: the open control and where it leads.
  QString open_key;
  QString open_label;
  QString open_tooltip;
  QString open_country;
  QString open_city;
  QString accessible_name;

  bool operator==(const LocationRow&) const = default;
};

struct LocationListing {
  std::vector<LocationRow> rows;
  QString heading;
  QString counted;
  int favorites_count = 0;
  bool filtering = false;
  // The open country and city after a refresh: cleared when they no longer exist.
  std::optional<QString> open_country;
  std::optional<QString> open_city;
  // The breadcrumb's names (empty when nothing is open).
  QString open_country_name;
  QString open_city_title;
};

LocationListing BuildLocationListing(const LocationsSnapshot& snapshot, const LocationsView& view,
                                     const LocationWords& words);

// The key of a city title, as the page opens it.
QString CityKey(std::string_view city_title);

}  // namespace kivovpn::app::ui
