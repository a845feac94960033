// The reply of an operation that could not identify this copy or read the runtime's status:
// the thread's last error goes into the details and into one native log line.
#pragma once

#include <string_view>

#include "windows/runner/common/codec/method_reply.h"
#include "windows/runner/common/native_diagnostics/native_diagnostics_writer.h"

namespace kivovpn::native_diagnostics {

inline constexpr std::string_view kRuntimeStatusUnavailableCode = "runtime_status_unavailable";
inline constexpr std::string_view kRuntimeStatusNotReadMessage =
    "Windows could not read the VPN runtime status.";
inline constexpr std::string_view kRuntimeDetectionFailedCode = "runtime_detection_failed";
inline constexpr std::string_view kRuntimeNotIdentifiedMessage =
    "Windows could not identify this KivoVPN copy.";
// The details' key of the thread's last error.
inline constexpr std::string_view kWin32ErrorKey = "win32_error";

// Reads the thread's last error before anything else can change it; answers
// runtime_detection_failed when `identify_failure`, else runtime_status_unavailable.
void RuntimeDetectionError(codec::MethodReply& reply, bool identify_failure,
                           NativeDiagnosticsWriter& diagnostics);

}  // namespace kivovpn::native_diagnostics
