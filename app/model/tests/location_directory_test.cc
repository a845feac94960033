/*
 * Tests how locations are grouped for display and how one is chosen from a group. Grouping cleans
 * up country and city texts, choosing weighs the current selection against the protocol preference
 * and OpenVPN's availability, and the fit checks give the reason when nothing can be used. The
 * tables of cases keep the inputs of each decision side by side.
 */
#include "app/model/location_directory.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kivovpn::app {
namespace {

using P = VpnProtocol;

Location Make(std::string id, std::string country, std::string city, std::string display,
              std::vector<VpnProtocol> protocols = {P::kWireGuard}) {
  // Location's fields take the city before the country, the reverse of this helper's parameters.
  // Both are strings, so a swap would compile and only show up as wrong groups.
  return {std::move(id),      std::move(city),      std::move(country),
          std::move(display), std::move(protocols), {IpFamily::kIpv4}};
}

std::vector<std::string> Ids(const std::vector<Location>& locations) {
  std::vector<std::string> ids;
  for (const Location& location : locations) ids.push_back(location.id);
  return ids;
}

TEST(BuildLocationDirectory, GroupsByTrimmedCountryAndCity) {
  const std::vector<Location> locations = {
      Make("fr-1", "fr", " Paris ", "Paris 1"), Make("de-1", "DE", "Frankfurt", "Frankfurt"),
      Make("fr-2", " FR ", "paris", "Paris 2"), Make("fr-3", "FR", "  ", " Lyon Est "),
      Make("x-1", "", "Nowhere", "Nowhere"),    Make("fr-4", "Fr", "LYON EST", "Lyon 2"),
  };
  // Country spellings "fr", " FR " and "Fr" meet under "FR". FR comes before DE in the result, as
  // in the input, so the groups are not sorted by key.
  const std::vector<CountryLocationGroup> directory = BuildLocationDirectory(locations);
  ASSERT_EQ(directory.size(), 3u);
  EXPECT_EQ(directory[0].key, "FR");
  EXPECT_EQ(Ids(directory[0].locations),
            (std::vector<std::string>{"fr-1", "fr-2", "fr-3", "fr-4"}));
  ASSERT_EQ(directory[0].cities.size(), 2u);
  EXPECT_EQ(directory[0].cities[0].label, "Paris");
  EXPECT_EQ(Ids(directory[0].cities[0].locations), (std::vector<std::string>{"fr-1", "fr-2"}));
  // The city of fr-3 is blank, so its trimmed display name stands in. "LYON EST" then joins it
  // regardless of case, and the label keeps the spelling of the group's first location.
  EXPECT_EQ(directory[0].cities[1].label, "Lyon Est");
  EXPECT_EQ(Ids(directory[0].cities[1].locations), (std::vector<std::string>{"fr-3", "fr-4"}));
  EXPECT_EQ(directory[1].key, "DE");
  // A location without a country is not dropped; it gets a group with an empty key.
  EXPECT_EQ(directory[2].key, "");
  EXPECT_EQ(directory[2].cities[0].label, "Nowhere");
  EXPECT_TRUE(BuildLocationDirectory({}).empty());
}

TEST(PreferredLocationForGroup, FollowsSelectionThenPreference) {
  const std::vector<Location> group = {
      Make("ovpn-only", "FR", "Paris", "A", {P::kOpenVpn}),
      Make("wg-1", "FR", "Paris", "B", {P::kWireGuard}),
      Make("both", "FR", "Paris", "C", {P::kOpenVpn, P::kWireGuard}),
  };
  const std::vector<Location> openvpn_only = {Make("o1", "FR", "Paris", "A", {P::kOpenVpn})};
  using Pref = VpnProtocolPreference;
  constexpr auto kOn = OpenVpnAvailability::kAvailable;
  constexpr auto kOff = OpenVpnAvailability::kUnavailable;
  // A selection wins only if it is in the group and usable under the preference and availability,
  // so "wg-1" gives way to "ovpn-only" when OpenVPN is preferred. Without a usable selection,
  // automatic takes wg-1 although an OpenVPN location stands before it, and falls back to OpenVPN
  // only when the group has no WireGuard. An explicit preference has no fallback: the result is
  // empty.
  const struct {
    const std::vector<Location>* locations;
    OpenVpnAvailability openvpn;
    Pref preference;
    std::optional<std::string_view> selected;
    std::optional<std::string_view> expected;
  } cases[] = {
      {&group, kOn, Pref::kAutomatic, std::nullopt, "wg-1"},
      {&group, kOn, Pref::kAutomatic, "ovpn-only", "ovpn-only"},
      {&group, kOff, Pref::kAutomatic, "ovpn-only", "wg-1"},  // the selection cannot be used here
      {&group, kOn, Pref::kOpenVpn, std::nullopt, "ovpn-only"},
      {&group, kOn, Pref::kOpenVpn, "both", "both"},
      {&group, kOn, Pref::kOpenVpn, "wg-1", "ovpn-only"},
      {&group, kOff, Pref::kOpenVpn, std::nullopt, std::nullopt},
      {&group, kOff, Pref::kWireGuard, "both", "both"},
      {&group, kOn, Pref::kWireGuard, "unknown", "wg-1"},
      {&openvpn_only, kOn, Pref::kAutomatic, std::nullopt, "o1"},
      {&openvpn_only, kOff, Pref::kAutomatic, std::nullopt, std::nullopt},
      {&openvpn_only, kOn, Pref::kWireGuard, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const std::optional<Location> chosen =
        PreferredLocationForGroup(*c.locations, c.openvpn, c.preference, c.selected);
    // The view points into chosen, which lives until the end of this loop pass, so the comparison
    // reads valid text.
    EXPECT_EQ(chosen ? std::optional<std::string_view>(chosen->id) : std::nullopt, c.expected)
        << static_cast<int>(c.preference) << " " << c.selected.value_or("-");
  }
  EXPECT_FALSE(PreferredLocationForGroup({}, kOn, Pref::kAutomatic, std::nullopt));
}

TEST(FitOfLocation, BlamesOpenVpnsAbsenceNotTheLocation) {
  using Pref = VpnProtocolPreference;
  using Fit = LocationFit;
  constexpr auto kOn = OpenVpnAvailability::kAvailable;
  constexpr auto kOff = OpenVpnAvailability::kUnavailable;
  const Location wireguard = Make("wg", "FR", "Paris", "A", {P::kWireGuard});
  const Location openvpn = Make("ovpn", "FR", "Paris", "B", {P::kOpenVpn});
  const Location both = Make("both", "FR", "Paris", "C", {P::kOpenVpn, P::kWireGuard});
  const Location none = Make("none", "FR", "Paris", "D", {});
  // OpenVPN's absence is the reason only where the location offers OpenVPN and the preference
  // could use it. The WireGuard location under an OpenVPN preference is therefore
  // kProtocolNotOffered with OpenVPN on or off. With automatic, the location offering both stays
  // supported through WireGuard.
  const struct {
    const Location* location;
    Pref preference;
    OpenVpnAvailability openvpn;
    Fit fit;
  } cases[] = {
      {&openvpn, Pref::kOpenVpn, kOn, Fit::kSupported},
      {&openvpn, Pref::kOpenVpn, kOff, Fit::kOpenVpnUnavailable},
      {&both, Pref::kOpenVpn, kOff, Fit::kOpenVpnUnavailable},
      {&wireguard, Pref::kOpenVpn, kOff, Fit::kProtocolNotOffered},
      {&wireguard, Pref::kOpenVpn, kOn, Fit::kProtocolNotOffered},
      {&openvpn, Pref::kAutomatic, kOff, Fit::kOpenVpnUnavailable},
      {&both, Pref::kAutomatic, kOff, Fit::kSupported},
      {&openvpn, Pref::kWireGuard, kOff, Fit::kProtocolNotOffered},
      {&openvpn, Pref::kWireGuard, kOn, Fit::kProtocolNotOffered},
      {&none, Pref::kAutomatic, kOff, Fit::kProtocolNotOffered},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FitOfLocation(*c.location, c.openvpn, c.preference), c.fit)
        << c.location->id << " " << static_cast<int>(c.preference) << " "
        << static_cast<int>(c.openvpn);
  }
  // A group is usable through any of its locations, else OpenVPN's absence is named when it
  // holds back any of them.
  EXPECT_EQ(FitOfGroup({wireguard, openvpn}, kOff, Pref::kOpenVpn), Fit::kOpenVpnUnavailable);
  // The same two locations in the other order must give the same reason, so the result cannot
  // simply come from the first or last one.
  EXPECT_EQ(FitOfGroup({openvpn, wireguard}, kOff, Pref::kOpenVpn), Fit::kOpenVpnUnavailable);
  // Neither location offers OpenVPN, so making it available would not help, and its absence is not
  // named.
  EXPECT_EQ(FitOfGroup({wireguard, none}, kOff, Pref::kOpenVpn), Fit::kProtocolNotOffered);
  EXPECT_EQ(FitOfGroup({openvpn, wireguard}, kOn, Pref::kOpenVpn), Fit::kSupported);
  // An empty group has nothing to offer, so it gets the same answer as a location without
  // protocols.
  EXPECT_EQ(FitOfGroup({}, kOn, Pref::kAutomatic), Fit::kProtocolNotOffered);
}

}  // namespace
}  // namespace kivovpn::app
