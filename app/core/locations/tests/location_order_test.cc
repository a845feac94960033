/*
 * Pins down the order OrderLocations gives a catalogue for a list of favourites and a list of
 * recent ids. A table row holds one catalogue, both lists and the ids expected back, and the
 * single test walks the table, so covering another rule takes another row.
 */
#include "app/core/locations/location_order.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kivovpn::app {
namespace {

// Protocol and address family are the same for all locations built here, leaving id, name and the
// two lists to decide the order.
Location Named(std::string id, std::string name) {
  Location location;
  location.id = std::move(id);
  location.display_name = std::move(name);
  location.supported_protocols = {VpnProtocol::kWireGuard};
  location.supported_ip_families = {IpFamily::kIpv4};
  return location;
}

std::vector<std::string> Ids(const std::vector<Location>& locations) {
  std::vector<std::string> ids;
  for (const Location& location : locations) ids.push_back(location.id);
  return ids;
}

TEST(OrderLocations, FavouritesThenRecentsThenNamesByCodeUnits) {
  const struct {
    const char* name;
    std::vector<Location> catalogue;
    std::vector<std::string> favorites;
    // May hold ids the catalogue lacks, such as "gone" and "x": they yield no entry, and the
    // others keep their relative positions.
    std::vector<std::string> recents;
    std::vector<std::string> expected;
  } kCases[] = {
      {"favourites B and A, C recent, D neither",
       {Named("d", "D"), Named("c", "C"), Named("b", "B"), Named("a", "A")},
       {"b", "a"},
       {"c"},
       {"a", "b", "c", "d"}},
      {"a favourite that is also recent before one that is not",
       {Named("a", "A"), Named("z", "Z"), Named("m", "M")},
       {"a", "z"},
       {"x", "z"},
       {"z", "a", "m"}},
      {"recent positions ascending, then the rest by name",
       {Named("a", "A"), Named("b", "B"), Named("c", "C"), Named("d", "D")},
       {},
       {"c", "gone", "a"},
       {"c", "a", "b", "d"}},
      // U+1F600 is D83D DE00 in UTF-16, below U+FF21; its UTF-8 bytes sort above.
      {"code units, not UTF-8 bytes, and case-sensitive",
       {Named("wide", "\uFF21"), Named("smile", "\U0001F600"), Named("lower", "a"),
        Named("upper", "B")},
       {},
       {},
       {"upper", "lower", "smile", "wide"}},
  };
  // EXPECT_EQ lets the remaining rows run after a mismatch, and the row's name tells which one
  // failed.
  for (const auto& c : kCases) {
    EXPECT_EQ(Ids(OrderLocations(c.catalogue, c.favorites, c.recents)), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace kivovpn::app
