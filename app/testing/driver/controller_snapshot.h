// The controller's state as the driver reports it: one JSON object a test compares field by field.
#pragma once

#include "app/core/app_controller.h"
#include "app/testing/driver/typed_value_json.h"

namespace kivovpn::app::driver {

// Absent texts and protocols are null; protocols are "wireguard" or "openvpn", the status its
// plain name ("disconnected", "blocked", …); locations by their ids. Reads private state through
// the controller's test peer, hence not const.
Json ControllerSnapshot(AppController& controller);

// The status's plain name, as the snapshot and the driver's change events give it.
const char* StatusName(VpnStatus status);

}  // namespace kivovpn::app::driver
