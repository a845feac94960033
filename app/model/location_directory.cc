/*
 * Groups a flat list of locations by country and city, and judges which of them can be used with
 * the chosen protocol and the state of OpenVPN. One support rule lies under both the fit answers
 * and the choice of a group's location, so the two agree on what is usable. The functions keep no
 * state between calls and return copies of the locations. Input order matters: it sets the order
 * of the groups and decides which location wins when several qualify.
 */
#include "app/model/location_directory.h"

#include <algorithm>

#include "windows/runner/platform/core/ascii_case.h"

namespace kivovpn::app {
namespace {

bool Supports(const Location& location, OpenVpnAvailability openvpn,
              VpnProtocolPreference preference) {
  // OpenVPN counts only when it is available and the location offers it; WireGuard depends on the
  // location alone.
  const bool openvpn_usable =
      openvpn == OpenVpnAvailability::kAvailable && location.Offers(VpnProtocol::kOpenVpn);
  switch (preference) {
    case VpnProtocolPreference::kOpenVpn:
      return openvpn_usable;
    case VpnProtocolPreference::kWireGuard:
      return location.Offers(VpnProtocol::kWireGuard);
    case VpnProtocolPreference::kAutomatic:
      return location.Offers(VpnProtocol::kWireGuard) || openvpn_usable;
  }
  return false;
}

}  // namespace

LocationFit FitOfLocation(const Location& location, OpenVpnAvailability openvpn,
                          VpnProtocolPreference preference) {
  if (Supports(location, openvpn, preference)) return LocationFit::kSupported;
  // Asks again as if OpenVPN were available, to learn whether that alone stands in the way. With
  // OpenVPN unavailable, a location offering only OpenVPN gets this answer under kAutomatic, but
  // kProtocolNotOffered under kWireGuard.
  if (openvpn == OpenVpnAvailability::kUnavailable &&
      Supports(location, OpenVpnAvailability::kAvailable, preference)) {
    return LocationFit::kOpenVpnUnavailable;
  }
  return LocationFit::kProtocolNotOffered;
}

// The best fit in the group wins: one supported location settles it at once, and an unavailable
// OpenVPN outranks a protocol not offered. An empty group gives kProtocolNotOffered.
LocationFit FitOfGroup(const std::vector<Location>& locations, OpenVpnAvailability openvpn,
                       VpnProtocolPreference preference) {
  LocationFit fit = LocationFit::kProtocolNotOffered;
  for (const Location& location : locations) {
    const LocationFit one = FitOfLocation(location, openvpn, preference);
    if (one == LocationFit::kSupported) return one;
    if (one == LocationFit::kOpenVpnUnavailable) fit = one;
  }
  return fit;
}

std::vector<CountryLocationGroup> BuildLocationDirectory(const std::vector<Location>& locations) {
  std::vector<CountryLocationGroup> countries;
  // The city keys of each country, beside `countries` and in the same order.
  std::vector<std::vector<std::string>> city_keys;
  for (const Location& location : locations) {
    // " fr" and "FR" give the same key and so share one group.
    const std::string country_key =
        platform::UpperAscii(platform::TrimAsciiWhiteSpace(location.country_code));
    auto country =
        std::find_if(countries.begin(), countries.end(),
                     [&](const CountryLocationGroup& group) { return group.key == country_key; });
    if (country == countries.end()) {
      countries.push_back({country_key, {}, {}});
      city_keys.emplace_back();
      // push_back may move the elements and makes the old end iterator invalid, so the iterator is
      // taken anew.
      country = countries.end() - 1;
    }
    country->locations.push_back(location);

    std::string_view city_name = platform::TrimAsciiWhiteSpace(location.city);
    // A location with a blank city is filed under its display name.
    if (city_name.empty()) city_name = platform::TrimAsciiWhiteSpace(location.display_name);
    const std::string city_key = platform::LowerAscii(city_name);
    // The index of the country finds its keys, so both vectors must grow together, as must a
    // country's keys and its cities.
    std::vector<std::string>& keys = city_keys[static_cast<size_t>(country - countries.begin())];
    const auto known = std::find(keys.begin(), keys.end(), city_key);
    if (known == keys.end()) {
      keys.push_back(city_key);
      // The group shows the first spelling met; later ones that differ only in ASCII case join it
      // through the key.
      country->cities.push_back({std::string(city_name), {location}});
    } else {
      country->cities[static_cast<size_t>(known - keys.begin())].locations.push_back(location);
    }
  }
  return countries;
}

std::optional<Location> PreferredLocationForGroup(
    const std::vector<Location>& locations, OpenVpnAvailability openvpn,
    VpnProtocolPreference preference, std::optional<std::string_view> selected_location_id) {
  const auto supported = [&](const Location& location) {
    return Supports(location, openvpn, preference);
  };
  // The user's selection is kept only while it is supported; otherwise it is passed over without
  // an error and the search goes on.
  if (selected_location_id) {
    const auto selected =
        std::find_if(locations.begin(), locations.end(), [&](const Location& location) {
          return location.id == *selected_location_id && supported(location);
        });
    if (selected != locations.end()) return *selected;
  }
  // Automatic takes the first WireGuard location even when one with only OpenVPN stands earlier in
  // the list. No further support check is needed, as offering WireGuard is enough under this
  // preference.
  if (preference == VpnProtocolPreference::kAutomatic) {
    const auto wireguard = std::find_if(
        locations.begin(), locations.end(),
        [](const Location& location) { return location.Offers(VpnProtocol::kWireGuard); });
    if (wireguard != locations.end()) return *wireguard;
  }
  // Under kAutomatic this can only find an OpenVPN location, since WireGuard was tried above. An
  // empty or wholly unsupported group ends with no value.
  const auto first = std::find_if(locations.begin(), locations.end(), supported);
  if (first != locations.end()) return *first;
  return std::nullopt;
}

}  // namespace kivovpn::app
