#include "app/account/api_exception.h"

#include <array>
#include <utility>

#include "app/account/api_reply_body.h"
#include "app/account/retry_after.h"
#include "app/core/reply_fields.h"
#include "app/diagnostics/diagnostic_code.h"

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

bool IsStableErrorCode(std::string_view code) {
  if (code.empty() || code.size() > 64) return false;
  for (const char c : code) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

std::string ApiDiagnosticFailureCode(const ApiExceptionFields& fields) {
  if (fields.local_diagnostic_code) return *fields.local_diagnostic_code;
  for (std::string_view passed : kPassedCodes) {
    if (fields.error_code == passed) return fields.error_code;
  }
  return DiagnosticCode(fields.error_code);
}

ApiException::ApiException(ApiExceptionFields fields)
    : ApiException(Normalised(std::move(fields)), Checked{}) {}

ApiException::ApiException(ApiExceptionFields fields, Checked)
    : StructuredFailure(FailureKind::kApi, Describe(fields), ApiDiagnosticFailureCode(fields),
                        fields.windows_error, fields.diagnostic_http_status),
      fields_(std::move(fields)) {}

ApiException ApiException::FromResponse(std::string_view body_text, UtcInstant now,
                                        std::optional<std::string_view> retry_after_header,
                                        int status_code) {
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
  if (!envelope.is_object()) return ApiException(std::move(fields));
  if (const std::optional<std::string> code = TextMember(envelope, "error")) {
    fields.error_code = *code;  // an unstable code becomes "api_error" in the constructor
  }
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
  return ApiException(ApiExceptionFields{.status_code = 503,
                                         .error_code = kApiResolutionUnavailable,
                                         .local_diagnostic_code = std::move(local_diagnostic_code),
                                         .windows_error = windows_error});
}

bool ApiException::IsUnauthorized() const noexcept {
  return fields_.status_code == 401 && fields_.error_code == "unauthorized";
}

std::string ApiException::ToString() const { return Describe(fields_); }

}  // namespace kivovpn::app
