/*
 * Turns the stage at which a broker call stopped, its Win32 error and an optional refusal into the
 * code, message and details of a channel error. The stage picks the code and the stage text, and
 * the details are then assembled in the same way for each stage. It keeps no state.
 */
#include "windows/runner/client/broker/broker_failure.h"

#include <string>

#include "windows/runner/platform/core/win32_error.h"

namespace kivovpn::client::broker {
namespace {

constexpr std::string_view kNotAuthorizedMessage = "Windows could not authorize the VPN operation.";
constexpr std::string_view kInstallMessage =
    "Install KivoVPN in an administrator-protected directory before enabling the VPN.";

// The peer closed or never served the pipe: the broker went away rather than ran out of time.
bool IsBrokerGone(uint32_t error) {
  return error == platform::kErrorBrokenPipe || error == platform::kErrorNoData ||
         error == platform::kErrorPipeNotConnected;
}

}  // namespace

codec::BrokerError DescribeBrokerFailure(BrokerFailureStage stage, uint32_t error,
                                         std::string_view refusal) {
  std::string_view code = "broker_unavailable";
  std::string_view detail_stage = "broker_connection";
  std::string message(kNotAuthorizedMessage);
  switch (stage) {
    case BrokerFailureStage::kInstallation:
      // The stage text keeps its default, so only the code and message tell this apart from a
      // failed connection.
      code = "installation_required";
      message = kInstallMessage;
      break;
    case BrokerFailureStage::kRequestWrite:
      code = "broker_write_failed";
      detail_stage = "broker_write";
      break;
    case BrokerFailureStage::kResponse:
      // The same stage yields two codes: a broken pipe gives broker_unavailable, other read errors
      // give broker_response_timeout.
      code = IsBrokerGone(error) ? "broker_unavailable" : "broker_response_timeout";
      detail_stage = "broker_response";
      break;
    case BrokerFailureStage::kNone:
    case BrokerFailureStage::kConnection:
      if (!refusal.empty()) {
        // The refusal completes the sentence, as in "because LD_PRELOAD is set: it can make".
        message = "The VPN service refused KivoVPN because " + std::string(refusal) +
                  ": it can make KivoVPN run code that is not KivoVPN's. Start KivoVPN " +
                  "without it.";
      }
      break;
  }
  codec::TypedValueMap details;
  details.emplace("stage", std::string(detail_stage));
  // Zero means there is no system error to report, as for an empty or oversized request.
  if (error != 0) details.emplace("win32_error", static_cast<int64_t>(error));
  if (!refusal.empty()) details.emplace("refusal", std::string(refusal));
  return codec::BrokerError{std::string(code), std::move(message),
                            codec::TypedValue(std::move(details))};
}

}  // namespace kivovpn::client::broker
