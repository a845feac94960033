// The catalogue of locations: its refresh (only the latest refresh of the current session may
// apply its answer), the page's order, the favourites and the location of the running tunnel.
#include <algorithm>
#include <exception>
#include <utility>

#include "app/core/app_controller.h"
#include "app/core/controller_texts.h"
#include "app/core/controller_traces.h"
#include "app/core/locations/location_order.h"
#include "app/core/qml_operation.h"
#include "app/model/location_directory.h"
#include "app/runtime/detach.h"

namespace kivovpn::app {
namespace {

constexpr char kLocationsArea[] = "locations";
constexpr char kRefreshStage[] = "catalogue_refresh";

bool Contains(const std::vector<std::string>& ids, const std::string& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace

// Takes its marks before the request: the raised generation makes this call the latest, the copied
// epoch ties it to the session. Both are compared again after the await, because other coroutines
// can change either while the request is out. With two calls numbered 1 and 2, the answer for 1
// finds the counter at 2 and is dropped, whichever answer comes first.
QCoro::Task<> AppController::RefreshLocations(std::optional<std::string> preferred_location_id) {
  PhaseTrace(kLocationsArea, kRefreshStage, "begin");
  const Stopwatch stopwatch(clock_);
  const int64_t generation = ++locations_generation_;
  const int64_t epoch = session_epoch_;
  locations_loading_ = true;
  Notify();

  std::vector<Location> catalogue;
  // Kept past the handler, so one comparison of generation and epoch serves a failed answer and a
  // good one alike.
  std::exception_ptr failure;
  try {
    catalogue = co_await api_.Locations();
  } catch (...) {
    failure = std::current_exception();
  }
  const bool current = generation == locations_generation_ && epoch == session_epoch_;
  if (failure) {
    // A superseded failure is still traced, but it may not mark the catalogue unavailable: that
    // flag then belongs to the newer refresh or session.
    FailureTrace(kLocationsArea, kRefreshStage, failure, stopwatch.ElapsedMs());
    // The catalogue and the selection stay as they were.
    if (current) location_catalogue_available_ = false;
  } else if (!current) {
    PhaseTrace(kLocationsArea, kRefreshStage, "discarded", "superseded", stopwatch.ElapsedMs());
  } else {
    ApplyLocationCatalogue(std::move(catalogue), std::move(preferred_location_id));
    location_catalogue_available_ = true;
    PhaseTrace(kLocationsArea, kRefreshStage, "completed", std::nullopt, stopwatch.ElapsedMs());
  }
  // Only the latest refresh ends the loading.
  if (generation == locations_generation_) {
    // The epoch plays no part here. If the session changed and no newer refresh began, this call
    // is still the one that must clear the flag, or it would stay set.
    locations_loading_ = false;
    Notify();
  }
}

QCoro::Task<> AppController::RefreshLocationsOnRequest() {
  // The rows' lines follow OpenVPN's availability too: the user's refresh reads it again.
  co_await RecheckOpenVpnRuntime();
  // Runs second, so a default choice works with the availability just read. No preferred id is
  // passed: the selection or the waiting id decides.
  co_await RefreshLocations(std::nullopt);
}

// Settles the selection for a new list. Afterwards selected_location_ holds an entry or
// unavailable_location_id_ holds an id, never both. If "par-1" is selected and the new list lacks
// it, the selection empties and "par-1" waits; a later list that has it selects it again.
// Notifying is left to the caller.
void AppController::ApplyLocationCatalogue(std::vector<Location> catalogue,
                                           std::optional<std::string> preferred_location_id) {
  std::optional<std::string> wanted;
  if (selected_location_) {
    wanted = selected_location_->id;
  } else if (preferred_location_id) {
    wanted = std::move(preferred_location_id);
  } else {
    wanted = unavailable_location_id_;
  }
  locations_ = std::move(catalogue);
  if (!wanted) {
    selected_location_ = PreferredLocationForGroup(locations_, openvpn_availability(),
                                                   protocol_preference_, std::nullopt);
  } else {
    // Needs the new list in locations_ already. A wanted id that is not found is not replaced by
    // another location.
    selected_location_ = CatalogueLocation(*wanted);
  }
  // Only a wanted id can be missing: when nothing was wanted, an empty choice does not count as
  // unavailable.
  selected_location_unavailable_ = wanted.has_value() && !selected_location_.has_value();
  if (selected_location_unavailable_) {
    unavailable_location_id_ = std::move(wanted);
  } else {
    unavailable_location_id_.reset();
  }
  ReorderLocations();
}

// Has to run after a change to the catalogue, the favourites or the recents, as the ordered copy
// and the model's rows are both derived from them.
void AppController::ReorderLocations() {
  ordered_locations_ = OrderLocations(locations_, favorites_, recent_locations_);
  ordered_location_model_.Show(ordered_locations_);
}

// Shows the change at once and saves afterwards; if the save throws, the list from before the
// toggle returns and the rows are ordered again.
QCoro::Task<> AppController::ToggleFavoriteLocation(Location location) {
  const std::vector<std::string> previous = favorites_;
  const auto found = std::find(favorites_.begin(), favorites_.end(), location.id);
  if (found != favorites_.end()) {
    favorites_.erase(found);
  } else {
    // The place in the list does not matter, since OrderLocations only tests whether an id is
    // present.
    favorites_.push_back(location.id);
  }
  preference_message_.reset();
  ReorderLocations();
  Notify();
  std::vector<std::string> saved = favorites_;
  try {
    co_await store_.SaveFavoriteLocationIds(std::move(saved));
  } catch (...) {
    favorites_ = previous;
    preference_message_ = kFavoriteSaveFailedText;
    ReorderLocations();
    Notify();
  }
}

bool AppController::IsFavoriteLocation(const Location& location) const {
  return Contains(favorites_, location.id);
}

bool AppController::IsRecentLocation(const Location& location) const {
  return Contains(recent_locations_, location.id);
}

// Tries the catalogue, the last device location and the current device in turn, and accepts an
// entry only if its id is the connected one. A tunnel to an id known to none of them gives nothing
// rather than another place.
std::optional<Location> AppController::TunnelLocation() const {
  if (!connected_location_id_) return std::nullopt;
  const std::string& id = *connected_location_id_;
  if (std::optional<Location> entry = CatalogueLocation(id)) return entry;
  if (last_device_location_ && last_device_location_->id == id) return last_device_location_;
  if (const VpnDevice* device = CurrentDevice();
      device && device->location && device->location->id == id) {
    return device->location;
  }
  return std::nullopt;
}

QCoro::QmlTask AppController::refreshLocations() {
  return QmlOperation(*this, kLocationsArea, RefreshLocationsOnRequest());
}

// An id that is not in the catalogue does nothing.
QCoro::QmlTask AppController::selectLocation(const QString& location_id) {
  std::optional<Location> location = CatalogueLocation(location_id.toStdString());
  // Both branches must yield a task. The lambda captures nothing, so its coroutine does not depend
  // on the lambda object, which is gone after this statement.
  return QmlOperation(
      *this, kLocationsArea,
      location ? SelectLocation(std::move(*location)) : []() -> QCoro::Task<> { co_return; }());
}

QCoro::QmlTask AppController::toggleFavoriteLocation(const QString& location_id) {
  std::optional<Location> location = CatalogueLocation(location_id.toStdString());
  return QmlOperation(
      *this, kLocationsArea,
      location ? ToggleFavoriteLocation(std::move(*location))
               : []() -> QCoro::Task<> { co_return; }());
}

bool AppController::isFavoriteLocation(const QString& location_id) const {
  return Contains(favorites_, location_id.toStdString());
}

bool AppController::isRecentLocation(const QString& location_id) const {
  return Contains(recent_locations_, location_id.toStdString());
}

// Follows the order in which the catalogue arrived; the page's sorted order is in
// ordered_location_model_.
QVariantList AppController::locationsValue() const {
  QVariantList values;
  for (const Location& location : locations_) values.append(LocationValue(location));
  return values;
}

QVariantMap AppController::selectedLocationValue() const {
  return selected_location_ ? LocationValue(*selected_location_) : QVariantMap();
}

QVariantMap AppController::tunnelLocationValue() const {
  const std::optional<Location> location = TunnelLocation();
  return location ? LocationValue(*location) : QVariantMap();
}

}  // namespace kivovpn::app
