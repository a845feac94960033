/*
 * Reads arguments, forwards calls and builds the shared answers for both VPN channels. Each call
 * has one reply object, and whichever function answers or forwards takes ownership of it.
 * ReadBrokerStatus is the exception: it takes the reply only when the status cannot be read, so a
 * caller that gets no status must simply return.
 */
#include "windows/runner/client/vpn/vpn_channel_replies.h"

#include <string>
#include <utility>

#include "windows/runner/common/native_diagnostics/runtime_detection_error.h"

namespace kivovpn::client::vpn {

// The pointer refers into the arguments and is valid only as long as they are. A map with
// accountId 7 gives null, just like a missing key.
const std::string* FindStringArgument(const codec::TypedValue& arguments, std::string_view key) {
  const codec::TypedValueMap* map = arguments.AsMap();
  const codec::TypedValue* value = map ? codec::Find(*map, key) : nullptr;
  return value ? value->AsString() : nullptr;
}

void ForwardToBroker(broker::BrokerCallQueue& queue, std::string_view lane,
                     const codec::MethodCall& call, std::unique_ptr<codec::MethodReply> result,
                     broker::BrokerStart start) {
  queue.EnqueueBrokerCall(lane, codec::MethodCall{call.method, call.arguments}, std::move(result),
                          start);
}

void ReplyRuntimeStatusError(std::unique_ptr<codec::MethodReply> result,
                             RuntimeStatusFailure failure,
                             native_diagnostics::NativeDiagnosticsWriter& diagnostics) {
  native_diagnostics::RuntimeDetectionError(
      *result, failure == RuntimeStatusFailure::kInstallationUnknown, diagnostics);
}

std::optional<broker::BrokerStatus> ReadBrokerStatus(
    VpnRuntimeProbe& runtime, std::unique_ptr<codec::MethodReply>& result,
    native_diagnostics::NativeDiagnosticsWriter& diagnostics) {
  bool installation_unavailable = false;
  const broker::BrokerStatus status = runtime.QuickBrokerStatus(installation_unavailable);
  if (status.known) return status;
  // Done straight after the failed read, because the error details come from the thread's last
  // error, which other calls could overwrite.
  ReplyRuntimeStatusError(std::move(result),
                          installation_unavailable ? RuntimeStatusFailure::kInstallationUnknown
                                                   : RuntimeStatusFailure::kStatusUnavailable,
                          diagnostics);
  return std::nullopt;
}

codec::TypedValue InactiveProtectionStatus() {
  return codec::TypedValueMap{{"active", false}, {"killSwitch", false}, {"phase", "inactive"}};
}

}  // namespace kivovpn::client::vpn
