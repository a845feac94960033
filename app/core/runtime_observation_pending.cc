// Until the runtime observation lands: the steps the start-up calls, doing nothing.
#include "app/core/app_controller.h"

namespace kivovpn::app {

QCoro::Task<> AppController::LoadTunnelState(TunnelStateLoad) { co_return; }
QCoro::Task<> AppController::LoadOpenVpnRuntime() { co_return; }
void AppController::ScheduleRuntimeVerificationRetry() {}

}  // namespace kivovpn::app
