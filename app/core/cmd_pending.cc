// Stand-in for the WireGuard enrollment (see cmd_pending.h).
#include "app/core/cmd_pending.h"

#include "app/core/app_controller.h"

namespace kivovpn::app {
namespace pending_roads {

// The function-local static gives every caller the same object for the whole process, so the count
// and on_enroll carry over until someone resets them.
Calls& Recorded() {
  static Calls calls;
  return calls;
}

}  // namespace pending_roads

QCoro::Task<> AppController::EnrollAndConnect(platform::SecretBytes, IdentityWasReset,
                                              VpnOperationId operation, OpenVpnProfileRelease) {
  pending_roads::Calls& calls = pending_roads::Recorded();
  ++calls.enroll;
  // With on_enroll empty, the command's status stays as it was.
  if (calls.on_enroll) co_await calls.on_enroll(operation);
}

}  // namespace kivovpn::app
