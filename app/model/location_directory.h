// The locations page's directory: locations grouped by country, then by city, and the location a
// group stands for under the user's protocol preference.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/model/models.h"

namespace kivovpn::app {

struct CityLocationGroup {
  std::string label;                // the trimmed name of the group's first location
  std::vector<Location> locations;  // input order
};

struct CountryLocationGroup {
  std::string key;  // the trimmed, upper-case country code (an empty code is a key too)
  std::vector<CityLocationGroup> cities;
  std::vector<Location> locations;  // every location of the country, input order
};

enum class OpenVpnAvailability { kUnavailable, kAvailable };

// How a location stands under a protocol preference: usable, or not, and then whose the fault
// is. A location that would be usable if OpenVPN were available on this computer is not to blame.
enum class LocationFit { kSupported, kProtocolNotOffered, kOpenVpnUnavailable };

// Countries in the order of their first location; within one, cities grouped by their trimmed
// name (or the trimmed display name when the city is empty) without regard to letter case.
std::vector<CountryLocationGroup> BuildLocationDirectory(const std::vector<Location>& locations);

LocationFit FitOfLocation(const Location& location, OpenVpnAvailability openvpn,
                          VpnProtocolPreference preference);

// Of a group with no usable location: kOpenVpnUnavailable when one of them is held back only by
// OpenVPN's absence, else kProtocolNotOffered. kSupported when one is usable.
LocationFit FitOfGroup(const std::vector<Location>& locations, OpenVpnAvailability openvpn,
                       VpnProtocolPreference preference);

// The selected location when the group holds it and it supports the preference; else, for
// automatic, the first that offers WireGuard; else the first that supports the preference.
std::optional<Location> PreferredLocationForGroup(
    const std::vector<Location>& locations, OpenVpnAvailability openvpn,
    VpnProtocolPreference preference, std::optional<std::string_view> selected_location_id);

}  // namespace kivovpn::app
