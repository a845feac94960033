// The order of the locations page: favourites first, then the recently connected ones (the most
// recent first), then by display name.
#pragma once

#include <string>
#include <vector>

#include "app/model/models.h"

namespace kivovpn::app {

// A sorted copy of `catalogue`. Names compare by UTF-16 code units, as the page's strings do,
// not by their UTF-8 bytes. Locations equal in all three keys may come in any order.
std::vector<Location> OrderLocations(const std::vector<Location>& catalogue,
                                     const std::vector<std::string>& favorite_ids,
                                     const std::vector<std::string>& recent_ids);

}  // namespace kivovpn::app
