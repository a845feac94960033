/*
 * Converts an exception caught around an update step into one WindowsUpdateFailure with a code
 * from a limited vocabulary. The entry point rethrows the stored exception and picks a path by its
 * type: finished failures keep their code, API errors are sorted by HTTP status and cause, channel
 * errors keep a listed code, and other application failures go by their kind. Whatever matches
 * none of these gets the caller's default code and stage. API errors and the network, TLS and
 * format kinds are reported at the update check stage, whatever stage the caller passed.
 */
#include "app/account/windows_update_failure_mapping.h"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "app/account/api_exception.h"
#include "app/runtime/diagnostic_log.h"
#include "app/runtime/failure.h"

namespace kivovpn::app {
namespace {

constexpr char kUpdateCheckStage[] = "update_check";

// Causes of an API error that are specific enough to be passed on as the failure's own code. A
// cause outside this table, the timeouts and the size limit is reported as
// "update_request_failed".
constexpr std::array<std::string_view, 19> kTransportCodes = {
    "api_bootstrap_unavailable",
    "api_resolution_unavailable",
    "api_resolver_invalid_response",
    "api_transport_unsupported",
    "broker_busy",
    "broker_protocol_error",
    "broker_response_timeout",
    "broker_unavailable",
    "broker_write_failed",
    "maintenance_in_progress",
    "native_bridge_unavailable",
    "native_operation_failed",
    "permission_denied",
    "runtime_owned_by_another_user",
    "runtime_detection_failed",
    "runtime_status_unavailable",
    "runtime_unavailable",
    "service_configuration_mismatch",
    "service_unavailable",
};

// Codes accepted from the update channel. A code missing here is replaced by the caller's default,
// so a new native code must be added, and the array size raised, before it can get through.
constexpr std::array<std::string_view, 43> kNativeCodes = {
    "invalid_argument",
    "update_unsupported",
    "update_busy",
    "update_cancelled",
    "update_unsigned_application",
    "update_application_signature_invalid",
    "update_application_open_failed",
    "update_application_architecture_mismatch",
    "update_download_failed",
    "update_download_http_error",
    "update_download_redirect_rejected",
    "update_download_network_error",
    "update_download_timeout",
    "update_download_url_invalid",
    "update_download_too_large",
    "update_download_empty",
    "update_prepare_failed",
    "update_verification_failed",
    "update_hash_mismatch",
    "update_signature_invalid",
    "update_publisher_mismatch",
    "update_untrusted_publisher",
    "update_version_mismatch",
    "update_uac_cancelled",
    "update_package_architecture_mismatch",
    "update_package_version_mismatch",
    "update_not_prepared",
    "update_install_failed",
    "update_vpn_cleanup_failed",
    "update_environment_unavailable",
    "update_package_mode_mismatch",
    "update_archive_invalid",
    "update_archive_unsafe",
    "update_archive_too_large",
    "update_archive_extract_failed",
    "update_portable_manifest_invalid",
    "update_portable_target_invalid",
    "update_portable_replace_failed",
    "update_portable_manual",
    "update_version_invalid",
    "update_storage_failed",
    "update_installation_unprotected",
    "maintenance_in_progress",
};

constexpr int64_t kMaxWindowsError = 4294967295;

template <size_t N>
bool Contains(const std::array<std::string_view, N>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Without a stage the field stays absent, which lets a later WithStage fill it in.
WindowsUpdateFailureFields AtStage(std::optional<std::string_view> stage) {
  WindowsUpdateFailureFields fields;
  if (stage) fields.stage = std::string(*stage);
  return fields;
}

// An HTTP status decides first: with one present, neither the cause nor the Windows error is
// looked at. Without one, "network_timeout" becomes "update_network_timeout", and "broker_busy"
// keeps its name because the transport table lists it.
WindowsUpdateFailure FromApiException(const ApiException& api) {
  if (api.diagnostic_http_status()) {
    return WindowsUpdateFailure(
        "update_request_failed",
        {.http_status = api.diagnostic_http_status(), .stage = kUpdateCheckStage});
  }
  // The local diagnostic code is preferred to the general error code. value_or returns a
  // temporary, and binding it to this const reference keeps it alive until the function ends.
  const std::string& cause = api.local_diagnostic_code().value_or(api.error_code());
  std::string code = "update_request_failed";
  if (cause == "request_timeout" || cause == "network_timeout") {
    code = "update_network_timeout";
  } else if (cause == kResponseTooLarge) {
    // An oversized response counts as an unusable manifest, not as a network fault.
    code = "update_manifest_invalid";
  } else if (IsUpdateTransportFailureCode(cause)) {
    code = cause;
  }
  WindowsUpdateFailureFields fields{.stage = kUpdateCheckStage};
  const std::optional<int64_t> windows_error = api.diagnostic_windows_error();
  if (windows_error && *windows_error >= 1 && *windows_error <= kMaxWindowsError) {
    fields.windows_error = windows_error;
  }
  return WindowsUpdateFailure(std::move(code), std::move(fields));
}

// Only the missing handler and the default case use the caller's stage, and only the default case
// uses default_code.
WindowsUpdateFailure FromAppFailure(const AppFailure& failure, std::string_view default_code,
                                    std::optional<std::string_view> stage) {
  switch (failure.kind()) {
    case FailureKind::kFormat:
    case FailureKind::kType:
      return WindowsUpdateFailure("update_manifest_invalid", {.stage = kUpdateCheckStage});
    case FailureKind::kMissingChannelHandler:
      return WindowsUpdateFailure("update_unavailable", AtStage(stage));
    case FailureKind::kSocket:
    case FailureKind::kHttpTransport:
      return WindowsUpdateFailure("update_network_failed", {.stage = kUpdateCheckStage});
    case FailureKind::kTimeout:
      return WindowsUpdateFailure("update_network_timeout", {.stage = kUpdateCheckStage});
    case FailureKind::kTls: {
      // The system's error text exists only on TransportFailure, so a TLS failure of another type
      // is classified from its message and an empty string.
      const auto* transport = dynamic_cast<const TransportFailure*>(&failure);
      return WindowsUpdateFailure(
          "tls_handshake_failed",
          {.stage = kUpdateCheckStage,
           .tls_reason = DiagnosticLog::TlsFailureReason(
               failure.message(), transport != nullptr ? transport->os_error_message() : "")});
    }
    default:
      return WindowsUpdateFailure(std::string(default_code), AtStage(stage));
  }
}

}  // namespace

bool IsNativeUpdateFailureCode(std::string_view code) { return Contains(kNativeCodes, code); }

bool IsUpdateTransportFailureCode(std::string_view code) { return Contains(kTransportCodes, code); }

// Accepts a null error: nothing is thrown then, and the last return gives the default code at the
// given stage. An exception of an unknown type ends there too, through the empty catch.
WindowsUpdateFailure WindowsUpdateFailureOf(std::exception_ptr error, std::string_view default_code,
                                            std::optional<std::string_view> stage) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const WindowsUpdateFailure& failure) {
    // This clause has to stand before the one for AppFailure, its base class. Otherwise a finished
    // failure, whose kind is kUnexpected, would lose its code and numbers to the default case. The
    // given stage only fills a missing one.
    return stage ? failure.WithStage(*stage) : failure;
  } catch (const ApiException& api) {
    return FromApiException(api);
  } catch (const ChannelError& channel) {
    // Replacing an unlisted code does not discard the details: their stage and numbers are still
    // read, so the failure keeps them under the default code.
    const std::string code =
        IsNativeUpdateFailureCode(channel.code()) ? channel.code() : std::string(default_code);
    return WindowsUpdateFailure::FromNative(code, channel.details(), stage);
  } catch (const AppFailure& failure) {
    return FromAppFailure(failure, default_code, stage);
  } catch (...) {
  }
  return WindowsUpdateFailure(std::string(default_code), AtStage(stage));
}

}  // namespace kivovpn::app
