/*
 * Handles the service's controls and status reports over one ServiceControlState shared by the
 * control handler and the serving thread. A stop or shutdown clears the serving flag, reports stop
 * pending and sets the stop event; a hand-off request records a deadline and then wakes the
 * serving loop through its own event. The handler itself only signals.
 */
#include "windows/runner/service/host/service_control.h"

#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/service/handoff/evaluate_service_handoff.h"

namespace kivovpn::host {

ServiceControlState& GetServiceControlState() {
  // Never destroyed, so that a control delivered while the process exits finds it intact.
  static ServiceControlState* const state = new ServiceControlState();
  return *state;
}

void ReportServiceStatus(ServiceControlState& state, uint32_t current_state, uint32_t exit_code,
                         uint32_t wait_hint_ms) {
  const platform::ServiceStatusHandle handle = state.status_handle.load();
  if (handle == nullptr) return;
  platform::ServiceStatus status;
  status.service_type = platform::kServiceWin32OwnProcess;
  status.current_state = current_state;
  status.controls_accepted = current_state == platform::kServiceRunning
                                 ? platform::kServiceAcceptStop | platform::kServiceAcceptShutdown
                                 : 0;
  status.win32_exit_code = exit_code;
  status.service_specific_exit_code = 0;
  status.wait_hint = wait_hint_ms;
  if (current_state == platform::kServiceStartPending ||
      current_state == platform::kServiceStopPending) {
    // fetch_add returns the old value, hence the + 1: after a reset, two pending reports carry 1
    // and 2, a running report 0, and the next pending one 1 again.
    status.check_point = state.checkpoint.fetch_add(1) + 1;
  } else {
    state.checkpoint.store(0);
    status.check_point = 0;
  }
  platform::SetServiceStatus(handle, status);
}

uint32_t ServiceControlHandler(ServiceControlState& state, const platform::Clock& clock,
                               uint32_t control, uint32_t /*event_type*/) {
  // The event pointers are null until this flag is set, so it is read before either is
  // dereferenced.
  const bool ready = state.events_ready.load();
  if (control == platform::kServiceControlStop || control == platform::kServiceControlShutdown) {
    if (ready) {
      // Cleared before the event is set, so a hand-off control that reads the flag from here on is
      // refused.
      state.pipe_serving.store(false);
      ReportServiceStatus(state, platform::kServiceStopPending, platform::kErrorSuccess,
                          kServiceStopWaitHintMs);
      state.stop_event->Set();
    }
    return platform::kErrorSuccess;
  }
  if (control != kServiceControlHandoff) return platform::kErrorSuccess;

  if (!ready || !state.pipe_serving.load()) return platform::kErrorServiceCannotAcceptCtrl;
  uint64_t expected = 0;
  // Only a deadline of 0 is replaced, in one atomic step: of two requests at once, one is recorded
  // and the other gets kErrorBusy without extending the first one's time.
  if (!state.handoff_deadline.compare_exchange_strong(
          expected, clock.NowMs() + handoff::kHandoffRequestLifetimeMs)) {
    return platform::kErrorBusy;
  }
  state.handoff_request_event->Set();
  return platform::kErrorSuccess;
}

}  // namespace kivovpn::host
