// Stand-in for the WireGuard enrollment while it is built beside the connection commands: it
// counts its calls and runs what a test gives it.
#pragma once

#include <qcorotask.h>

#include <functional>

#include "app/core/connection_state_machine.h"

namespace kivovpn::app::pending_roads {

struct Calls {
  int enroll = 0;
  // Run in place of the enrollment when set.
  std::function<QCoro::Task<>(VpnOperationId)> on_enroll;
};

Calls& Recorded();

}  // namespace kivovpn::app::pending_roads
