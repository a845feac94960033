// Whether the target of a failed delete command is already gone, so that deleting something
// absent counts as done.
#pragma once

#include "windows/runner/service/network/network_command.h"

namespace kivovpn::network {

// True only for a route or address delete command whose target the calling thread's namespace no
// longer holds: a route with its interface, destination and (when the command names one) next
// hop; an address with its interface. Any other command, or a table that cannot be read: false.
bool IsDeleteTargetAbsent(const NetworkCommand& command);

}  // namespace kivovpn::network
