// How a broker call ends: the outcome of one transaction (stage, Win32 error, reply body) and the
// error triples the desktop client answers a channel call with when it ends without a reply.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "windows/runner/common/codec/broker_error.h"
#include "windows/runner/platform/core/secret_bytes.h"

namespace kivovpn::client::broker {

// Where a transaction stopped.
enum class BrokerFailureStage : uint8_t {
  kNone = 0,
  kConnection = 1,    // no pipe was opened
  kInstallation = 2,  // the install folder failed its trust check while starting or installing
  kRequestWrite = 3,  // also a request that could not be encoded, is empty or too long
  kResponse = 4,      // reading the reply failed
};

struct BrokerOutcome {
  bool succeeded = false;
  BrokerFailureStage stage = BrokerFailureStage::kNone;
  uint32_t error = 0;
  platform::SecretBytes reply;  // the reply body when succeeded
  // Why the service refused this client, when it refused it as access denied for code this
  // process runs that its program did not bring (DescribeCodeInjection): "LD_PRELOAD is set".
  std::string refusal = {};
};

inline constexpr std::string_view kBrokerBusyCode = "broker_busy";
inline constexpr std::string_view kBrokerBusyMessage = "Too many VPN operations are pending.";
inline constexpr std::string_view kRuntimeBusyCode = "runtime_status_unavailable";
inline constexpr std::string_view kRuntimeBusyMessage = "The VPN runtime is busy.";
inline constexpr std::string_view kCancelledCode = "operation_cancelled";
inline constexpr std::string_view kCancelledMessage = "The application is closing.";
inline constexpr std::string_view kProtocolErrorCode = "broker_protocol_error";
inline constexpr std::string_view kProtocolErrorMessage = "Invalid broker response.";

// The error a failed transaction is answered with: its code, message and the details
// {stage, win32_error (only when non-zero), refusal (only when given)}; a refusal's message names
// what the user is to take away.
codec::BrokerError DescribeBrokerFailure(BrokerFailureStage stage, uint32_t error,
                                         std::string_view refusal = {});

}  // namespace kivovpn::client::broker
