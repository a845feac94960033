// Interface changes of the machine as the main window hears of them: a change that leaves an
// interface connected posts "network available" to the window.
#pragma once

#include <memory>

#include "windows/runner/client/window_messages.h"
#include "windows/runner/platform/network/network_change_notifier.h"

namespace kivovpn::client {

// Whether the change tells that the network became usable: not a removal, and the interface is
// operationally up.
bool IsNetworkAvailableChange(const platform::NetworkChange& change);

// Starts the notification (both families, no initial call); each change that
// IsNetworkAvailableChange accepts posts kNetworkAvailableMessage to the target. Empty when the
// notification cannot be had: the program then runs without it.
std::unique_ptr<platform::NetworkChangeNotification> StartNetworkAvailableNotification(
    std::shared_ptr<WindowMessageTarget> target);

}  // namespace kivovpn::client
