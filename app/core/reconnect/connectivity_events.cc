// The desktop client's connectivity events: the network came back or the system woke up. The
// account service's addresses are read again, the saved session recovered, and the tunnel rebuilt
// after a short delay, unless the event came within the window a connect or disconnect opened
// (our own tunnel coming up reports itself as a network change).
#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "app/core/app_controller.h"
#include "app/core/controller_traces.h"
#include "app/runtime/diagnostic_log.h"

namespace kivovpn::app {
namespace {

constexpr char kArea[] = "reconnect";
constexpr char kEventStage[] = "connectivity_event";
constexpr std::chrono::milliseconds kDelayAfterResume{2000};
constexpr std::chrono::milliseconds kDelayAfterNetworkChange{3000};

const char* EventName(WindowsConnectivityEvent event) {
  return event == WindowsConnectivityEvent::kSystemResumed ? "system_resumed" : "network_available";
}

}  // namespace

QCoro::Task<> AppController::OnConnectivityEvent(WindowsConnectivityEvent event) {
  PhaseTrace(kArea, kEventStage, "received", EventName(event));
  if (IsCommandRunning()) {
    bootstrap_refresh_requested_ = true;
  } else {
    api_.InvalidateBootstrapCache();
  }
  ResumeDiagnosticsDelivery();
  if (update_installing_) co_return;

  try {
    co_await RecoverSavedSession(RecoveryAutoConnect::kAllowed);
  } catch (...) {
    // The recovery traced its failure; the tunnel may still need rebuilding after this change.
  }

  if (signing_out_ || RuntimeOwnedByAnotherUser() || !security_.automatic_reconnect ||
      (!ProfileLoaded() && !(reconnect_protocol_ && retained_protocol_))) {
    co_return;
  }
  if (clock_.UtcMicroseconds() < ignore_connectivity_until_us_) {
    PhaseTrace(kArea, kEventStage, "ignored", EventName(event));
    co_return;
  }
  if (machine_.status() == VpnStatus::kConnected && active_protocol_) {
    reconnect_protocol_ = active_protocol_;
  }
  if (reconnect_protocol_ && !automatic_reconnect_running_ && !IsBusy()) {
    if (reconnect_timer_) timers_.Cancel(*std::exchange(reconnect_timer_, std::nullopt));
    reconnect_attempts_ = 0;
    ScheduleAutomaticReconnect(event == WindowsConnectivityEvent::kSystemResumed
                                   ? kDelayAfterResume
                                   : kDelayAfterNetworkChange);
  }
}

}  // namespace kivovpn::app
