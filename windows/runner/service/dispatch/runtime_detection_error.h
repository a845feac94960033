// The reply of an operation that could not identify this copy or read the runtime's status:
// the thread's last error goes into the details and into one native log line.
#pragma once

#include "windows/runner/common/codec/method_reply.h"
#include "windows/runner/service/dispatch/dispatch_environment.h"

namespace kivovpn::dispatch {

// Reads the thread's last error before anything else can change it; answers
// runtime_detection_failed when `identify_failure`, else runtime_status_unavailable.
void RuntimeDetectionError(codec::MethodReply& reply, bool identify_failure,
                           NativeDiagnosticsWriter& diagnostics);

}  // namespace kivovpn::dispatch
