/*
 * Ranks the evidence left by a connect that timed out and maps it to one status code. The first
 * recorded failure decides by its kind, then the check mask by its bits, then the bare failure
 * flag. The copied status counts only when all three are clear. Nothing is stored or locked here.
 */
#include "windows/runner/service/openvpn/openvpn_failed_wait.h"

#include "windows/runner/common/diagnostic_words/network_command_kind.h"
#include "windows/runner/service/network/command_control.h"
#include "windows/runner/service/openvpn/openvpn_status.h"

namespace kivovpn::openvpn {
namespace {

using network::NetworkCommandKind;

// A DNS kind missing from this list falls to the default and is reported as a general network
// failure.
bool IsDnsAction(uint32_t kind) {
  switch (static_cast<NetworkCommandKind>(kind)) {
    case NetworkCommandKind::kCommandDnsSet:
    case NetworkCommandKind::kCommandDnsAdd:
    case NetworkCommandKind::kCommandDnsDelete:
    case NetworkCommandKind::kCommandDnsFlush:
    case NetworkCommandKind::kPostconditionDns:
    case NetworkCommandKind::kPostconditionReadNrpt:
    case NetworkCommandKind::kDnsManagerOpen:
    case NetworkCommandKind::kDnsServiceOpen:
    case NetworkCommandKind::kDnsNotify:
    case NetworkCommandKind::kDnsGpoNotify:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string_view FinalStatusOfFailedWait(std::string_view copied_code,
                                         const FailedWaitRecord& record) {
  if (record.first_failure_kind != 0) {
    return IsDnsAction(record.first_failure_kind) ? kDnsConfigurationFailed
                                                  : kNetworkConfigurationFailed;
  }
  constexpr uint32_t kDnsChecks = network::kNetworkCheckDns | network::kNetworkCheckDnsUnreadable;
  // Must precede the general mask test below, which would match DNS bits too: a mask with a DNS
  // bit and another bit reports DNS.
  if ((record.network_check_mask & kDnsChecks) != 0) return kDnsConfigurationFailed;
  if (record.command_failed || record.network_check_mask != 0) return kNetworkConfigurationFailed;
  if (copied_code == kTransportStarted) return kNoServerResponse;
  if (copied_code == kConnectionFailed) return kCoreStalled;
  if (copied_code == kAdapterOpened) return kDcoPeerFailed;
  // Codes without a mapping pass through as the caller's own view, so its text must outlive the
  // result.
  return copied_code;
}

}  // namespace kivovpn::openvpn
