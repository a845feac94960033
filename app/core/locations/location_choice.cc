// Which protocol a location is reached with, whether it suits the protocol preference, the saved
// choice of location and the recently connected list.
#include <functional>
#include <utility>

#include "app/core/app_controller.h"
#include "app/core/controller_texts.h"
#include "app/model/location_directory.h"
#include "app/runtime/detach.h"

namespace kivovpn::app {
namespace {

// Counts the newest id too, so at most four older ones are kept beside it.
constexpr size_t kRecentLocationLimit = 5;

}  // namespace

bool AppController::LocationSupportsPreference(const Location& location) const {
  return FitOf(location) == LocationFit::kSupported;
}

LocationFit AppController::FitOf(const Location& location) const {
  return FitOfLocation(location, openvpn_availability(), protocol_preference_);
}

// Automatic takes WireGuard wherever it is offered and falls back to OpenVPN only if that is
// available. A fixed preference has no fallback: with WireGuard set, a location offering only
// OpenVPN gives nullopt.
std::optional<VpnProtocol> AppController::ProtocolForLocation(const Location& location) const {
  if (protocol_preference_ == VpnProtocolPreference::kAutomatic) {
    if (location.Offers(VpnProtocol::kWireGuard)) return VpnProtocol::kWireGuard;
    if (openvpn_available_ && location.Offers(VpnProtocol::kOpenVpn)) return VpnProtocol::kOpenVpn;
    return std::nullopt;
  }
  if (!location.Offers(connection_protocol_)) return std::nullopt;
  if (connection_protocol_ == VpnProtocol::kOpenVpn && !openvpn_available_) return std::nullopt;
  return connection_protocol_;
}

QCoro::Task<bool> AppController::SelectLocation(Location location, VpnOperationId operation) {
  // Copied before `location` is moved into the apply step.
  const std::string id = location.id;
  std::function<QCoro::Task<>()> save = [this, id] { return store_.SaveSelectedLocation(id); };
  std::function<void()> apply = [this, location = std::move(location), operation] {
    selected_location_ = location;
    selected_location_unavailable_ = false;
    unavailable_location_id_.reset();
    // A running command holds its own copy of the location. Only the operation that asked for this
    // choice may change that copy.
    if (machine_.active_operation() == operation && IsCommandRunning()) {
      command_location_ = location;
    }
  };
  const bool saved = co_await PersistExperiencePreference(std::move(save), std::move(apply),
                                                          kSelectedLocationSaveFailedText);
  co_return saved;
}

// While something is busy the request is dropped before a save is tried.
QCoro::Task<> AppController::SelectLocation(Location location) {
  if (IsBusy()) co_return;
  co_await SelectLocation(std::move(location), VpnOperationId{0});
}

// Puts the id first and removes its older entry. From a, b, c, d, e, recording c gives c, a, b, d,
// e; recording f gives f, a, b, c, d.
void AppController::RecordRecentLocation(const std::string& location_id) {
  if (location_id.empty()) return;
  std::vector<std::string> recent = {location_id};
  for (const std::string& id : recent_locations_) {
    if (id != location_id && recent.size() < kRecentLocationLimit) recent.push_back(id);
  }
  recent_locations_ = recent;
  ReorderLocations();
  // A failed save leaves the new list in memory and is not reported.
  Detach("locations", [](AppController* self, std::vector<std::string> ids) -> QCoro::Task<> {
    // The pointer and the ids are parameters, not captures: parameters live in the coroutine's
    // frame, while captures would go with the temporary lambda.
    try {
      co_await self->store_.SaveRecentLocationIds(std::move(ids));
    } catch (...) {
    }
  }(this, std::move(recent)));
}

}  // namespace kivovpn::app
