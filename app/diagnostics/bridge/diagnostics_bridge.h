// The module's side of "com.kivovpn/windows_diagnostics": the broker's snapshot and the desktop
// client's local snapshot, each polled until its collection is done. No state between calls.
#pragma once

#include <QCoro/QCoroTask>

#include "app/model/models.h"
#include "app/runtime/channel_client.h"
#include "app/runtime/clock.h"
#include "app/runtime/timer_service.h"

namespace kivovpn::app {

inline constexpr char kWindowsDiagnosticsChannel[] = "com.kivovpn/windows_diagnostics";

class DiagnosticsBridge {
 public:
  DiagnosticsBridge(ChannelClient& channels, TimerService& timers, const Clock& clock)
      : channels_(channels), timers_(timers), clock_(clock) {}
  DiagnosticsBridge(const DiagnosticsBridge&) = delete;
  DiagnosticsBridge& operator=(const DiagnosticsBridge&) = delete;

  // The broker's snapshot, read again every 100 ms while its runtime says the collection is
  // pending, for at most 8 s or 81 reads; then the last, still pending one is the answer. A read
  // refused as busy ("runtime_status_unavailable") is read again within the same bounds; refused
  // to the end, that refusal propagates. Other channel errors and ReadNativeSnapshotAnswer's
  // format errors propagate at once.
  QCoro::Task<Json> CollectSnapshot();

  // The native observation of the desktop client's local snapshot once its collection is done.
  // FormatError "Complete native diagnostics unavailable." for a null answer, the observation's
  // own format error, TransportFailure (kTimeout) "Complete native diagnostics still pending."
  // after 40 pending answers; channel errors propagate.
  QCoro::Task<Json> CollectLocalDiagnostics();

  // One collectSnapshot answer, checked (ReadNativeSnapshotAnswer).
  QCoro::Task<Json> ReadSnapshot();

 private:
  ChannelClient& channels_;
  TimerService& timers_;
  const Clock& clock_;
};

}  // namespace kivovpn::app
