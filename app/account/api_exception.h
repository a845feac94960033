// The failure of an account-service call: the service's reply outside 2xx (its status and the
// stable code of its error envelope), or one of the client's own local failures under a fixed
// status and code. Controllers read the getters; the trace reads the diagnostic code.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "app/model/models.h"
#include "app/runtime/failure.h"

namespace kivovpn::app {

struct ApiExceptionFields {
  int status_code = 0;
  // A code outside ^[a-z0-9_]{1,64}$ is stored as "api_error".
  std::string error_code;
  std::optional<int64_t> retry_after_seconds = std::nullopt;  // 0..86400
  // Set when the exception stands for a reply of the service.
  std::optional<int64_t> diagnostic_http_status = std::nullopt;
  // The cause of a failure on this computer, and its Windows error.
  std::optional<std::string> local_diagnostic_code = std::nullopt;
  std::optional<int64_t> windows_error = std::nullopt;
};

// The local failures' codes.
inline constexpr char kRequestTimeout[] = "request_timeout";
inline constexpr char kResponseTooLarge[] = "response_too_large";
inline constexpr char kApiTransportUnsupported[] = "api_transport_unsupported";
inline constexpr char kApiResolutionUnavailable[] = "api_resolution_unavailable";
inline constexpr char kInvalidDeviceConfiguration[] = "invalid_device_configuration";
inline constexpr char kInvalidActivationResponse[] = "invalid_activation_response";
inline constexpr char kInvalidMigrationResponse[] = "invalid_migration_response";
inline constexpr char kSubscriptionResponseInvalid[] = "subscription_response_invalid";

class ApiException : public StructuredFailure {
 public:
  explicit ApiException(ApiExceptionFields fields);

  // The exception of a reply outside 2xx: `body_text` is its (UTF-8) body, whose error envelope
  // {"error": code, "retry_after_seconds": n} gives the code and, when the header gives none, the
  // wait; `now` dates the header's HTTP date.
  static ApiException FromResponse(std::string_view body_text, UtcInstant now,
                                   std::optional<std::string_view> retry_after_header,
                                   int status_code);
  // A local failure: status and code only.
  static ApiException Local(int status_code, std::string_view error_code);
  static ApiException RequestTimeout() { return Local(408, kRequestTimeout); }
  static ApiException ResponseTooLarge() { return Local(502, kResponseTooLarge); }
  static ApiException TransportUnsupported() { return Local(502, kApiTransportUnsupported); }
  // The privileged side could not resolve the service's addresses.
  static ApiException ResolutionUnavailable(std::string local_diagnostic_code,
                                            std::optional<int64_t> windows_error);
  // The same for what the resolution failed with: the desktop client's own codes (and their
  // Windows error) pass, a malformed answer, a time-out and a missing channel have causes of their
  // own, anything else is "native_operation_failed".
  static ApiException FromResolverFailure(std::exception_ptr failure);

  int status_code() const noexcept { return fields_.status_code; }
  const std::string& error_code() const noexcept { return fields_.error_code; }
  std::optional<int64_t> retry_after_seconds() const noexcept {
    return fields_.retry_after_seconds;
  }
  std::optional<int64_t> diagnostic_http_status() const noexcept {
    return fields_.diagnostic_http_status;
  }
  const std::optional<std::string>& local_diagnostic_code() const noexcept {
    return fields_.local_diagnostic_code;
  }
  std::optional<int64_t> diagnostic_windows_error() const noexcept { return fields_.windows_error; }

  // 401 with the code "unauthorized": the session is over.
  bool IsUnauthorized() const noexcept;
  // "ApiException(statusCode: 401, errorCode: unauthorized[, retryAfterSeconds: 30])".
  std::string ToString() const;

 private:
  struct Checked {};
  ApiException(ApiExceptionFields fields, Checked);

  ApiExceptionFields fields_;
};

// ^[a-z0-9_]{1,64}$
bool IsStableErrorCode(std::string_view code);

// The code a report and the trace give the failure: the local cause when there is one, the
// sign-in and location codes as they are, any other code as reports know it.
std::string ApiDiagnosticFailureCode(const ApiExceptionFields& fields);

}  // namespace kivovpn::app
