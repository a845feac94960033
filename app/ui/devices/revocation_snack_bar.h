// The snack bar that reports a device removal: by its result, whether the device was this
// computer's at the click, and the devices page's message when the controller set one.
#pragma once

#include <optional>
#include <string>

#include "app/model/models.h"

namespace kivovpn::app::ui {

// Whether the removed device was this computer's when the user asked for the removal.
enum class RemovedDevice { kThisDevice, kAnotherDevice };

// A French source text. An empty message counts as none.
std::string RevocationSnackBar(DeviceRevocationResult result, RemovedDevice device,
                               const std::optional<std::string>& devices_message);

}  // namespace kivovpn::app::ui
