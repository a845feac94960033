// After a failed connect the desktop client may still hold the protection it prepared: the status
// then says so ("blocked" while the kill switch holds, "error" for a partial protection) and the
// text tells what is left and what to do.
#include <optional>
#include <string>
#include <string_view>

#include "app/core/app_controller.h"
#include "app/core/controller_texts.h"
#include "app/core/platform_error_texts.h"

namespace kivovpn::app {
namespace {

// The native failures whose own text says more than the protection's.
bool HasOpenVpnPlatformText(std::string_view code) {
  return code == "installation_required" || code == "openvpn_driver_restart_required" ||
         code == "openvpn_cleanup_failed" || code == "openvpn_dns_configuration_failed" ||
         code == "openvpn_network_configuration_failed";
}

}  // namespace

QCoro::Task<bool> AppController::RestoreRetainedNetworkProtection(RetainedProtectionScope scope) {
  const bool endpoint_unresolved = scope.operation_id && pending_native_failure_ &&
                                   pending_native_failure_->operation == *scope.operation_id &&
                                   pending_native_failure_->code == "endpoint_resolution_failed";
  const std::optional<VpnProtocol> owner = co_await NetworkProtectionOwner();
  if (scope.expected_generation && *scope.expected_generation != machine_.generation()) {
    co_return false;
  }
  if (!machine_.Accepts(scope.operation_id)) co_return false;

  retained_protocol_ = owner;
  if (!owner) co_return false;
  const bool blocks = RetainedProtectionBlocksTraffic();
  if (!machine_.Transition(scope.operation_id, blocks ? VpnStatus::kBlocked : VpnStatus::kError)) {
    co_return false;
  }
  active_protocol_.reset();
  connected_location_id_.reset();
  SetConnectedAt(std::nullopt);

  const bool other_session = RuntimeOwnedByAnotherUser();
  if (other_session) {
    message_ = kRuntimeOwnedByAnotherUserText;
  } else if (!blocks) {
    message_ = PartialProtectionMessage();
  } else {
    message_ = scope.message.value_or(kConnectFailedKillSwitchText);
  }
  if (endpoint_unresolved && !other_session) {
    const auto status = last_protection_status_.find(*owner);
    const bool owner_status_known = status != last_protection_status_.end() && status->second;
    if (blocks) {
      message_ = kEndpointResolutionKillSwitchText;
    } else if (!owner_status_known) {
      message_ = kEndpointResolutionUnconfirmedText;
    } else {
      message_ = kEndpointResolutionPartialText;
    }
  }
  if (!other_session && pending_native_failure_ && scope.operation_id &&
      pending_native_failure_->operation == *scope.operation_id &&
      HasOpenVpnPlatformText(pending_native_failure_->code)) {
    message_ = OpenVpnPlatformErrorMessage(pending_native_failure_->code);
  }
  co_return true;
}

}  // namespace kivovpn::app
