/*
 * Turns a failed account-service call into one exception type carrying a status, a stable code and
 * a code for diagnostics. A service reply, a resolver failure and a local failure each enter
 * through a static factory, which fills an ApiExceptionFields and passes it to the public
 * constructor. That constructor normalises the code, then the private one derives the base class's
 * text and diagnostic code from the same fields before storing them. The getters therefore agree
 * with what the base class was given.
 */
#include "app/account/api_exception.h"

#include <array>
#include <utility>

#include "app/account/api_reply_body.h"
#include "app/account/retry_after.h"
#include "app/model/reply_fields.h"
#include "app/model/report/diagnostic_code.h"

namespace kivovpn::app {
namespace {

// Codes whose meaning a report keeps although reports do not list them.
constexpr std::array<std::string_view, 11> kPassedCodes = {
    "browser_auth_canceled",        "browser_auth_timeout",
    "browser_auth_denied",          "browser_auth_callback_unavailable",
    "browser_auth_launch_failed",   "browser_auth_invalid_response",
    "desktop_auth_invalid_request", "desktop_auth_invalid_grant",
    "desktop_auth_unavailable",     "account_login_required",
    "device_location_locked",
};

// The desktop client's codes that name why the resolution failed.
constexpr std::array<std::string_view, 17> kResolverChannelCodes = {
    "api_bootstrap_unavailable",
    "api_resolver_invalid_response",
    "native_bridge_unavailable",
    "native_operation_failed",
    "broker_busy",
    "broker_protocol_error",
    "broker_response_timeout",
    "broker_unavailable",
    "broker_write_failed",
    "maintenance_in_progress",
    "permission_denied",
    "runtime_owned_by_another_user",
    "runtime_detection_failed",
    "runtime_status_unavailable",
    "runtime_unavailable",
    "service_configuration_mismatch",
    "service_unavailable",
};

// Channel error details are untyped, so each mismatch (no map, no key, no integer) yields nothing
// instead of a second failure. The range is that of an unsigned 32-bit number: 4294967295 passes,
// while -1 and 4294967296 are dropped.
std::optional<int64_t> Win32ErrorOfDetails(const codec::TypedValue& details) {
  const codec::TypedValueMap* map = details.AsMap();
  if (map == nullptr) return std::nullopt;
  const codec::TypedValue* value = codec::Find(*map, "win32_error");
  if (value == nullptr) return std::nullopt;
  const std::optional<int64_t> number = value->AsInt64();
  if (!number || *number < 0 || *number > 4294967295) return std::nullopt;
  return number;
}

// Checks only error_code; a local diagnostic code passes through as given. "Bad-Code", for
// example, is replaced because of its capitals and its hyphen.
ApiExceptionFields Normalised(ApiExceptionFields fields) {
  if (!IsStableErrorCode(fields.error_code)) fields.error_code = "api_error";
  return fields;
}

std::string Describe(const ApiExceptionFields& fields) {
  std::string text = "ApiException(statusCode: " + std::to_string(fields.status_code) +
                     ", errorCode: " + fields.error_code;
  if (fields.retry_after_seconds) {
    text += ", retryAfterSeconds: " + std::to_string(*fields.retry_after_seconds);
  }
  return text + ")";
}

}  // namespace

// The ranges are spelled out so the locale has no say and a byte above 127 fails every comparison.
// A code of 64 characters is accepted, one of 65 or an empty one is not.
bool IsStableErrorCode(std::string_view code) {
  if (code.empty() || code.size() > 64) return false;
  for (const char c : code) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

// The order decides the result: a resolution failure has the error code
// "api_resolution_unavailable", but with the local cause "network_timeout" it is reported as
// "network_timeout". Passed codes must return before DiagnosticCode, which knows only the codes
// reports list.
std::string ApiDiagnosticFailureCode(const ApiExceptionFields& fields) {
  if (fields.local_diagnostic_code) return *fields.local_diagnostic_code;
  for (std::string_view passed : kPassedCodes) {
    if (fields.error_code == passed) return fields.error_code;
  }
  return DiagnosticCode(fields.error_code);
}

// Delegates so that the code is already normalised when the base class is built from it;
// normalising in the constructor body would come too late for the text and the diagnostic code.
ApiException::ApiException(ApiExceptionFields fields)
    : ApiException(Normalised(std::move(fields)), Checked{}) {}

// The Checked tag selects this overload and marks the fields as normalised. The base class is
// initialised first and reads `fields` while it is whole; the move into fields_ comes last, and
// the base must not read `fields` after it.
ApiException::ApiException(ApiExceptionFields fields, Checked)
    : StructuredFailure(FailureKind::kApi, Describe(fields), ApiDiagnosticFailureCode(fields),
                        fields.windows_error, fields.diagnostic_http_status),
      fields_(std::move(fields)) {}

ApiException ApiException::FromResponse(std::string_view body_text, UtcInstant now,
                                        std::optional<std::string_view> retry_after_header,
                                        int status_code) {
  // Status, fallback code and header wait are set before the body is looked at, so each early
  // return below still gives a usable exception.
  ApiExceptionFields fields{.status_code = status_code,
                            .error_code = "api_error",
                            .retry_after_seconds = RetryAfterFromHeader(retry_after_header, now),
                            .diagnostic_http_status = status_code};
  Json envelope;
  try {
    envelope = ParseReplyJson(body_text);
  } catch (const FormatError&) {
    // An unreadable envelope still leaves the status (and the header's wait).
    return ApiException(std::move(fields));
  }
  // Valid JSON may still be a list, a string or a number, which has no members to look up.
  if (!envelope.is_object()) return ApiException(std::move(fields));
  if (const std::optional<std::string> code = TextMember(envelope, "error")) {
    fields.error_code = *code;  // an unstable code becomes "api_error" in the constructor
  }
  // The body's wait is only a fallback: a header of 30 with a body value of 60 keeps 30.
  if (!fields.retry_after_seconds) {
    if (const Json* value = FindMember(envelope, "retry_after_seconds")) {
      fields.retry_after_seconds = RetryAfterSecondsFromJson(*value);
    }
  }
  return ApiException(std::move(fields));
}

ApiException ApiException::Local(int status_code, std::string_view error_code) {
  return ApiException(
      ApiExceptionFields{.status_code = status_code, .error_code = std::string(error_code)});
}

ApiException ApiException::ResolutionUnavailable(std::string local_diagnostic_code,
                                                 std::optional<int64_t> windows_error) {
  // The 503 is the client's own, so diagnostic_http_status stays unset: no reply of the service
  // stands behind it.
  return ApiException(ApiExceptionFields{.status_code = 503,
                                         .error_code = kApiResolutionUnavailable,
                                         .local_diagnostic_code = std::move(local_diagnostic_code),
                                         .windows_error = windows_error});
}

// Rethrows the stored failure to sort it by type. A handler that finds no match does not return,
// so control leaves the try block and reaches the last line.
ApiException ApiException::FromResolverFailure(std::exception_ptr failure) {
  try {
    // Rethrowing a null pointer is undefined, hence the test; with null, nothing is thrown and the
    // general cause below applies.
    if (failure) std::rethrow_exception(failure);
  } catch (const ChannelError& error) {
    for (std::string_view code : kResolverChannelCodes) {
      if (error.code() == code) {
        return ResolutionUnavailable(error.code(), Win32ErrorOfDetails(error.details()));
      }
    }
  } catch (const MissingChannelHandler&) {
    return ResolutionUnavailable("native_bridge_unavailable", std::nullopt);
  } catch (const AppFailure& error) {
    if (error.kind() == FailureKind::kFormat || error.kind() == FailureKind::kType) {
      return ResolutionUnavailable("api_resolver_invalid_response", std::nullopt);
    }
    if (error.kind() == FailureKind::kTimeout) {
      return ResolutionUnavailable("network_timeout", std::nullopt);
    }
  } catch (...) {
  }
  // Reached by a null pointer, a channel code outside the list, an AppFailure of another kind and
  // any other exception type. The Windows error of an unlisted channel code is not carried over.
  return ResolutionUnavailable("native_operation_failed", std::nullopt);
}

// Both parts are required: a 401 whose body could not be read carries "api_error" and does not
// count as the end of the session.
bool ApiException::IsUnauthorized() const noexcept {
  return fields_.status_code == 401 && fields_.error_code == "unauthorized";
}

std::string ApiException::ToString() const { return Describe(fields_); }

}  // namespace kivovpn::app
