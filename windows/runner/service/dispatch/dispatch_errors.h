// The error codes and messages the dispatcher answers with itself; the operations' own codes
// and messages pass through it unchanged.
#pragma once

#include <string_view>

#include "windows/runner/common/native_diagnostics/runtime_detection_error.h"

namespace kivovpn::dispatch {

// One code and message answer a body that fails validation, one that fails decoding and a name
// that is no operation, so the reply does not tell them apart.
inline constexpr std::string_view kInvalidRequestCode = "invalid_request";
inline constexpr std::string_view kInvalidRequestMessage = "Invalid broker request.";

inline constexpr std::string_view kMaintenanceInProgressCode = "maintenance_in_progress";
inline constexpr std::string_view kMaintenanceInProgressMessage =
    "KivoVPN is being updated. Retry after setup completes.";

using native_diagnostics::kRuntimeStatusUnavailableCode;
// Several messages share runtime_status_unavailable, so the message is what tells their causes
// apart.
inline constexpr std::string_view kAccountUnavailableMessage = "Windows account is unavailable.";
inline constexpr std::string_view kDiagnosticsUnavailableMessage =
    "Windows diagnostics are unavailable.";
inline constexpr std::string_view kPolicyNotVerifiedMessage =
    "Windows could not verify the VPN filtering policy.";
// Goes out under two codes: runtime_owned_by_another_user when another account holds the runtime,
// and runtime_status_unavailable when an unowned runtime is busy or its state is unknown.
inline constexpr std::string_view kControlNotAuthorizedMessage =
    "Windows could not authorize control of the VPN runtime.";
inline constexpr std::string_view kFilteringOwnerNotBoundMessage =
    "Windows could not bind the VPN filtering owner.";

inline constexpr std::string_view kRuntimeOwnedByAnotherUserCode = "runtime_owned_by_another_user";
// Used for the address lookup; a state-changing request refused under the same code carries
// kControlNotAuthorizedMessage.
inline constexpr std::string_view kManagedByAnotherAccountMessage =
    "The VPN is managed by another Windows account.";

inline constexpr std::string_view kOpenVpnConnectionFailedCode = "openvpn_connection_failed";
inline constexpr std::string_view kOpenVpnOperationFailedMessage = "OpenVPN operation failed.";
// Sent as the value of kStageKey in the error details when the OpenVPN module throws.
inline constexpr std::string_view kOpenVpnNativeExceptionStage = "openvpn_native_exception";

inline constexpr std::string_view kStageKey = "stage";

// The native log line of a snapshot that could not be collected.
inline constexpr std::string_view kSnapshotLogArea = "diagnostics";
inline constexpr std::string_view kSnapshotFailedEvent = "snapshot_failed";
using native_diagnostics::kWin32ErrorKey;

}  // namespace kivovpn::dispatch
