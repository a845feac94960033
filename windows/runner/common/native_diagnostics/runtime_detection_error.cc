/*
 * Takes one copy of the error number and uses it for both the log line and the reply, so the two
 * agree. The chosen code is also the log line's event.
 */
#include "windows/runner/common/native_diagnostics/runtime_detection_error.h"

#include <cstdint>
#include <string>
#include <string_view>

#include "windows/runner/common/codec/typed_value.h"
#include "windows/runner/platform/core/last_error.h"

namespace kivovpn::native_diagnostics {

void RuntimeDetectionError(codec::MethodReply& reply, bool identify_failure,
                           NativeDiagnosticsWriter& diagnostics) {
  // First, before the log writer can overwrite it.
  const uint32_t error = platform::GetLastError();
  const std::string_view code =
      identify_failure ? kRuntimeDetectionFailedCode : kRuntimeStatusUnavailableCode;
  const std::string_view message =
      identify_failure ? kRuntimeNotIdentifiedMessage : kRuntimeStatusNotReadMessage;
  diagnostics.AppendNativeLogLine("runtime", code, std::to_string(error));
  codec::TypedValueMap details;
  // The braces compile because int64_t holds every uint32_t value, so a code such as 0x80000000
  // stays positive.
  details.emplace(codec::TypedValue(kWin32ErrorKey), codec::TypedValue(int64_t{error}));
  reply.Error(code, message, codec::TypedValue(std::move(details)));
}

}  // namespace kivovpn::native_diagnostics
