// TEMPORARY stand-ins for steps of the connect road that another branch builds, so the enrollment
// links and runs in its tests. Deleted when that branch is merged.
#include "app/core/app_controller.h"

namespace kivovpn::app {

const std::optional<Location>& AppController::LocationInForce() const {
  return running_command_ ? command_location_ : selected_location_;
}

QCoro::Task<bool> AppController::PrepareConnectionNetworkProtection(VpnProtocol, VpnOperationId) {
  co_return true;
}

// Stand-in: the least of the connected mark the enrollment's results are read by.
bool AppController::MarkNativeConnected(VpnProtocol protocol, VpnOperationId operation,
                                        ConnectedMark mark) {
  if (!machine_.Transition(operation, VpnStatus::kConnected)) return false;
  native_protection_seen_active_ = true;
  tunnel_state_unconfirmed_ = false;
  active_protocol_ = protocol;
  retained_protocol_.reset();
  const std::optional<Location>& location = LocationInForce();
  if (mark == ConnectedMark::kFresh && location) last_connected_location_[protocol] = location->id;
  const auto last = last_connected_location_.find(protocol);
  connected_location_id_ = last == last_connected_location_.end()
                               ? std::nullopt
                               : std::optional<std::string>(last->second);
  message_.reset();
  enrollment_issue_.reset();
  return true;
}

}  // namespace kivovpn::app
