// The answers both VPN channels share: a call handed to the broker unchanged, the runtime status
// errors, and the protection status of a client where no broker runs.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "windows/runner/client/broker/broker_call_queue.h"
#include "windows/runner/client/vpn/vpn_runtime_probe.h"
#include "windows/runner/common/codec/method_call_codec.h"
#include "windows/runner/common/codec/method_reply.h"
#include "windows/runner/common/codec/typed_value.h"
#include "windows/runner/common/native_diagnostics/native_diagnostics_writer.h"

namespace kivovpn::client::vpn {

// Which of the two runtime errors a status that could not be read gives.
enum class RuntimeStatusFailure {
  kStatusUnavailable,    // runtime_status_unavailable
  kInstallationUnknown,  // runtime_detection_failed: this copy's installation mode is unknown
};

// The string under `key` when the arguments are a map that holds one there.
const std::string* FindStringArgument(const codec::TypedValue& arguments, std::string_view key);

// The call's method and a copy of its arguments, as the lane's broker operation of that name.
void ForwardToBroker(broker::BrokerCallQueue& queue, std::string_view lane,
                     const codec::MethodCall& call, std::unique_ptr<codec::MethodReply> result,
                     broker::BrokerStart start);

// The thread's last error in the details, logged once as the service's operations log it.
void ReplyRuntimeStatusError(std::unique_ptr<codec::MethodReply> result,
                             RuntimeStatusFailure failure,
                             native_diagnostics::NativeDiagnosticsWriter& diagnostics);

// The broker's status when it can be read; otherwise the call is answered with the runtime status
// error (runtime_detection_failed when the installation mode is unknown) and gives none.
std::optional<broker::BrokerStatus> ReadBrokerStatus(
    VpnRuntimeProbe& runtime, std::unique_ptr<codec::MethodReply>& result,
    native_diagnostics::NativeDiagnosticsWriter& diagnostics);

// {active: false, killSwitch: false, phase: "inactive"}: this process never holds a protection.
codec::TypedValue InactiveProtectionStatus();

}  // namespace kivovpn::client::vpn
