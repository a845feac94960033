// The installed service's decision on a hand-off request (control 129): granted only between
// requests, while still fresh, on an idle and unowned runtime, and when the lease is accepted.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "windows/runner/platform/core/clock.h"
#include "windows/runner/platform/core/manual_reset_event.h"

namespace kivovpn::handoff {

// How long a control 129 may wait for its evaluation, and the wait hint of the stop it grants.
inline constexpr uint64_t kHandoffRequestLifetimeMs = 8000;
inline constexpr uint32_t kHandoffStopWaitHintMs = 30000;

// The service-wide state the control handler shares with the decision; owned by the service host.
struct HandoffSignals {
  platform::ManualResetEvent& request_event;  // HandoffRequestEvent
  std::atomic<uint64_t>& deadline;            // HandoffDeadline: 0 when no request is pending
  std::atomic<bool>& pipe_serving;            // PipeServing
};

// What the runtime answers, as the broker's idle check gives it.
struct HandoffIdleState {
  bool idle = false;
  bool known = false;
};

// The runtime as the decision sees it.
class HandoffRuntime {
 public:
  virtual ~HandoffRuntime() = default;
  virtual bool IsOwned() = 0;                   // RuntimeOwner is set
  virtual HandoffIdleState GetIdleState() = 0;  // asked only when the runtime is unowned
};

// The service's status reports.
class HandoffStatusReporter {
 public:
  virtual ~HandoffStatusReporter() = default;
  virtual void ReportStopPending(uint32_t wait_hint_ms) = 0;
};

// Normally ValidateHandoffLease; its code is reported nowhere.
using HandoffLeaseValidator = std::function<bool(uint32_t* code)>;

// True when the hand-off is granted: the pipe is no longer served, STOP_PENDING has been reported
// and the service must stop with exit codes 0 and 0 without its stop sequence. A request is taken
// (the deadline exchanged with 0) exactly once, whatever the outcome.
bool EvaluateServiceHandoff(const HandoffSignals& signals, HandoffRuntime& runtime,
                            HandoffStatusReporter& status, const platform::Clock& clock,
                            const HandoffLeaseValidator& validator);

}  // namespace kivovpn::handoff
