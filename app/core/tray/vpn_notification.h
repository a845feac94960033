// Which status changes earn a balloon, and its title and body in the language shown: a tunnel that
// came up, one that went away on its own, and a connection that could not be made.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/model/connection_state_machine.h"
#include "app/texts/app_strings.h"

namespace kivovpn::app {

enum class VpnNotificationEvent { kConnected, kUnexpectedDisconnection, kImportantError };

// None unless the controller is initialized, notifications are on and the status changed; a
// change to connected, from connected to disconnected or blocked, or to error earns one. A user's
// disconnect passes through disconnecting, so it stays silent.
std::optional<VpnNotificationEvent> VpnNotificationEventFor(VpnStatus current,
                                                            bool notifications_enabled,
                                                            bool initialized, VpnStatus previous);

// "connected", "unexpected_disconnection", "important_error": the code traces carry.
std::string_view VpnNotificationEventName(VpnNotificationEvent event);

struct VpnNotificationText {
  std::string title;
  std::string body;
};

// `location_name` is the connected location's display name when the catalogue has it.
VpnNotificationText VpnNotificationTextFor(VpnNotificationEvent event, const AppStrings& strings,
                                           const std::optional<std::string>& location_name);

}  // namespace kivovpn::app
