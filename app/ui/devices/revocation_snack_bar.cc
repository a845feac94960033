/*
 * Turns a removal's result into one French sentence; a non-empty page message replaces the default
 * text, except after a full success.
 */
#include "app/ui/devices/revocation_snack_bar.h"

namespace kivovpn::app::ui {

std::string RevocationSnackBar(DeviceRevocationResult result, RemovedDevice device,
                               const std::optional<std::string>& devices_message) {
  const bool has_message = devices_message.has_value() && !devices_message->empty();
  switch (result) {
    case DeviceRevocationResult::kRevoked:
      return device == RemovedDevice::kThisDevice
                 ? "Appareil retiré et identité VPN locale supprimée."
                 : "Appareil retiré. La révocation est en cours de propagation.";
    case DeviceRevocationResult::kRevokedWithLocalCleanupWarning:
      return has_message ? *devices_message : "Appareil retiré.";
    // Breaks instead of returning, so a failure and a value outside the enum share the fallback
    // after the switch.
    case DeviceRevocationResult::kFailed:
      break;
  }
  return has_message ? *devices_message : "Cet appareil n’a pas pu être retiré.";
}

}  // namespace kivovpn::app::ui
