/*
 * Sorts small keys instead of whole locations: OrderLocations builds one key per entry, sorts the
 * keys with Before and then copies the locations in that order. The catalogue passed in stays
 * untouched.
 */
#include "app/core/locations/location_order.h"

#include <QString>
#include <algorithm>
#include <limits>

namespace kivovpn::app {
namespace {

// The largest size_t, so a location that is not recent sorts behind every real position.
constexpr size_t kNotRecent = std::numeric_limits<size_t>::max();

struct SortKey {
  bool favorite = false;
  size_t recent_position = kNotRecent;
  QString name;
  size_t index = 0;
};

// Equal keys give false both ways, as std::sort requires. With Paris a favourite and Frankfurt
// recent, the order is Paris, Frankfurt, Amsterdam, although Amsterdam leads by name.
bool Before(const SortKey& a, const SortKey& b) {
  if (a.favorite != b.favorite) return a.favorite;
  if (a.recent_position != b.recent_position) return a.recent_position < b.recent_position;
  return a.name < b.name;
}

}  // namespace

std::vector<Location> OrderLocations(const std::vector<Location>& catalogue,
                                     const std::vector<std::string>& favorite_ids,
                                     const std::vector<std::string>& recent_ids) {
  std::vector<SortKey> keys;
  keys.reserve(catalogue.size());
  for (size_t i = 0; i < catalogue.size(); ++i) {
    const Location& location = catalogue[i];
    SortKey key;
    key.favorite =
        std::find(favorite_ids.begin(), favorite_ids.end(), location.id) != favorite_ids.end();
    const auto recent = std::find(recent_ids.begin(), recent_ids.end(), location.id);
    if (recent != recent_ids.end()) {
      // Position 0 is the latest connection, so smaller sorts first.
      key.recent_position = static_cast<size_t>(recent - recent_ids.begin());
    }
    key.name = QString::fromUtf8(location.display_name.data(),
                                 static_cast<qsizetype>(location.display_name.size()));
    key.index = i;
    keys.push_back(std::move(key));
  }
  std::sort(keys.begin(), keys.end(), Before);
  std::vector<Location> ordered;
  ordered.reserve(keys.size());
  for (const SortKey& key : keys) ordered.push_back(catalogue[key.index]);
  return ordered;
}

}  // namespace kivovpn::app
