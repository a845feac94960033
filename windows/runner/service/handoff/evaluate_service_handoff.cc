#include "windows/runner/service/handoff/evaluate_service_handoff.h"

namespace kivovpn::handoff {

bool EvaluateServiceHandoff(const HandoffSignals& signals, HandoffRuntime& runtime,
                            HandoffStatusReporter& status, const platform::Clock& clock,
                            const HandoffLeaseValidator& validator) {
  signals.request_event.Reset();
  // Nothing pending: the deadline stays as it is.
  if (signals.deadline.load() == 0) return false;

  const bool owned = runtime.IsOwned();
  HandoffIdleState idle;
  if (!owned) idle = runtime.GetIdleState();

  // Taken with an exchange so that each control 129 is evaluated at most once.
  const uint64_t now = clock.NowMs();
  const uint64_t deadline = signals.deadline.exchange(0);
  if (deadline == 0 || now >= deadline || owned || !idle.known || !idle.idle) return false;

  uint32_t code = 0;
  if (!validator || !validator(&code)) return false;

  signals.pipe_serving.store(false);
  status.ReportStopPending(kHandoffStopWaitHintMs);
  return true;
}

}  // namespace kivovpn::handoff
