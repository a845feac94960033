// Stand-ins for the enrollment and the taking down of tunnels while they are built beside the
// connection commands: they count their calls and run what a test gives them.
#pragma once

#include <qcorotask.h>

#include <functional>
#include <vector>

#include "app/core/connection_state_machine.h"
#include "app/core/models.h"

namespace kivovpn::app::pending_roads {

struct Calls {
  int enroll = 0;
  int disconnect_branch = 0;
  int restore = 0;
  std::vector<VpnProtocol> disconnected_protocols;
  // Run in place of the step when set; the restore answers false without one.
  std::function<QCoro::Task<>(VpnOperationId)> on_enroll;
  std::function<QCoro::Task<>(VpnOperationId)> on_disconnect_branch;
  std::function<bool(VpnOperationId)> on_restore;
};

Calls& Recorded();

}  // namespace kivovpn::app::pending_roads
