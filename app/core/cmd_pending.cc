// Stand-ins for the enrollment and the taking down of tunnels (see cmd_pending.h).
#include "app/core/cmd_pending.h"

#include "app/core/app_controller.h"

namespace kivovpn::app {
namespace pending_roads {

Calls& Recorded() {
  static Calls calls;
  return calls;
}

}  // namespace pending_roads

QCoro::Task<> AppController::EnrollAndConnect(platform::SecretBytes, IdentityWasReset,
                                              VpnOperationId operation, OpenVpnProfileRelease) {
  pending_roads::Calls& calls = pending_roads::Recorded();
  ++calls.enroll;
  if (calls.on_enroll) co_await calls.on_enroll(operation);
}

QCoro::Task<> AppController::DisconnectBranch(VpnOperationId operation) {
  pending_roads::Calls& calls = pending_roads::Recorded();
  ++calls.disconnect_branch;
  if (calls.on_disconnect_branch) co_await calls.on_disconnect_branch(operation);
}

QCoro::Task<> AppController::DisconnectProtocol(VpnProtocol protocol) {
  pending_roads::Recorded().disconnected_protocols.push_back(protocol);
  co_return;
}

QCoro::Task<bool> AppController::RestoreRetainedNetworkProtection(RetainedProtectionScope scope) {
  pending_roads::Calls& calls = pending_roads::Recorded();
  ++calls.restore;
  const bool restored =
      calls.on_restore && scope.operation_id ? calls.on_restore(*scope.operation_id) : false;
  co_return restored;
}

}  // namespace kivovpn::app
