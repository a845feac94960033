// The installed service's shared state and its control side: the stop and hand-off events, the
// pipe-serving flag and hand-off deadline, the status reports and the control handler.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "windows/runner/platform/core/clock.h"
#include "windows/runner/platform/core/manual_reset_event.h"
#include "windows/runner/platform/services/service_dispatcher.h"

namespace kivovpn::host {

// The portable runtime launcher's request to hand the runtime over.
inline constexpr uint32_t kServiceControlHandoff = 129;
inline constexpr uint32_t kServiceStartWaitHintMs = 30'000;
inline constexpr uint32_t kServiceStopWaitHintMs = 30'000;
inline constexpr uint32_t kServiceShutdownWaitHintMs = 60'000;

// Shared between the service's thread and the control handler's thread. The events, once made,
// are never closed: a control arriving late must not set a descriptor number reused meanwhile.
struct ServiceControlState {
  std::unique_ptr<platform::ManualResetEvent> stop_event;              // ServiceStopEvent
  std::unique_ptr<platform::ManualResetEvent> handoff_request_event;  // HandoffRequestEvent
  std::atomic<bool> events_ready{false};  // both events exist; set once, never cleared
  std::atomic<bool> pipe_serving{false};                              // PipeServing
  std::atomic<uint64_t> handoff_deadline{0};                          // HandoffDeadline
  std::atomic<platform::ServiceStatusHandle> status_handle{nullptr};
  std::atomic<uint32_t> checkpoint{0};
};

// The process's one state; lives until the process ends.
ServiceControlState& GetServiceControlState();

// Sends a status: controls accepted only while running; the checkpoint counts up in the pending
// states and starts again at 0 in every other. Nothing without a status handle.
void ReportServiceStatus(ServiceControlState& state, uint32_t current_state, uint32_t exit_code,
                         uint32_t wait_hint_ms);

// Stop and shutdown set the stop event; control 129 records a hand-off request
// (kErrorServiceCannotAcceptCtrl before the pipe is served, kErrorBusy while one is pending);
// every other control is answered 0 and does nothing.
uint32_t ServiceControlHandler(ServiceControlState& state, const platform::Clock& clock,
                               uint32_t control, uint32_t event_type);

}  // namespace kivovpn::host
