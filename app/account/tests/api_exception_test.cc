/*
 * Checks how ApiException is built from an HTTP reply, from a failure raised locally and from a
 * failed address lookup, and how it then reads in diagnostics. Most tests walk a table of cases
 * and compare the accessors with the expected values, so a new rule usually means a new row. The
 * later tests follow the same object onwards into its failure code, its text and the fields of a
 * trace line. The tests share only a constant instant and a helper that wraps exceptions, so they
 * can run in any order.
 */
#include "app/account/api_exception.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

#include "app/runtime/failure_trace.h"
#include "app/runtime/trace_line.h"

namespace kivovpn::app {
namespace {

using namespace std::chrono;

// Fixed so that no result depends on the real clock. Each header in the reply table is absent, a
// plain number or an unreadable word, so no expected wait is counted from this instant.
const UtcInstant kNow = sys_days(year(2026) / 12 / 15) + 12h;

// T is deduced from the argument, so the pointer holds the concrete exception type. Passing a
// reference to a base class would slice it, and the resolver table relies on types being told
// apart.
template <typename T>
std::exception_ptr Failure(T failure) {
  return std::make_exception_ptr(std::move(failure));
}

TEST(ApiException, ReadsTheErrorEnvelopeOfAReply) {
  struct Case {
    std::string_view name;
    int status;
    std::string_view body;
    std::optional<std::string_view> header;
    // "api_error" is the fallback when the body gives no usable code: not JSON, not an object, a
    // number, upper case, a dash, or 65 characters where 64 still pass.
    std::string_view code;
    // A readable header beats the body, so "120" wins over 30, while "soon" falls back to the
    // body's 30. The body may hold a whole number or its text form, "45". Values such as 2.5 and
    // -1 give no wait, and 100000 is cut to 86400.
    std::optional<int64_t> retry_after;
    // Status 401 alone is not enough: with the code "rate_limited" the result is false.
    bool unauthorized;
  };
  const std::string code_64(64, 'a');
  const std::string code_65(65, 'a');
  // The table's string views point into these strings, so they have to be declared before it and
  // outlive the loop.
  const std::string body_64 = R"({"error":")" + code_64 + R"("})";
  const std::string body_65 = R"({"error":")" + code_65 + R"("})";
  // The brackets balance, so only the 40 levels of nesting set this body apart from ordinary JSON.
  const std::string too_deep = std::string(40, '[') + std::string(40, ']');
  const Case kCases[] = {
      {"session over", 401, R"({"error":"unauthorized"})", {}, "unauthorized", {}, true},
      {"upper case is not stable", 401, R"({"error":"Unauthorized"})", {}, "api_error", {}, false},
      {"401 with another code", 401, R"({"error":"rate_limited"})", {}, "rate_limited", {}, false},
      {"empty body", 500, "", {}, "api_error", {}, false},
      {"not JSON, header still applies", 503, "<html>", "30", "api_error", 30, false},
      {"not an object", 500, R"(["error"])", {}, "api_error", {}, false},
      {"array body ignores its retry",
       500,
       R"([{"retry_after_seconds":5}])",
       {},
       "api_error",
       {},
       false},
      {"code not a string",
       429,
       R"({"error":5,"retry_after_seconds":30})",
       {},
       "api_error",
       30,
       false},
      {"retry as text",
       429,
       R"({"error":"rate_limited","retry_after_seconds":"45"})",
       {},
       "rate_limited",
       45,
       false},
      {"retry fractional", 429, R"({"retry_after_seconds":2.5})", {}, "api_error", {}, false},
      {"retry negative", 429, R"({"retry_after_seconds":-1})", {}, "api_error", {}, false},
      {"retry capped", 429, R"({"retry_after_seconds":100000})", {}, "api_error", 86400, false},
      {"header wins over the body", 429, R"({"retry_after_seconds":30})", "120", "api_error", 120,
       false},
      {"unreadable header, body's wait", 429, R"({"retry_after_seconds":30})", "soon", "api_error",
       30, false},
      {"64-character code", 400, body_64, {}, code_64, {}, false},
      {"65-character code", 400, body_65, {}, "api_error", {}, false},
      {"code with a dash", 400, R"({"error":"bad-code"})", {}, "api_error", {}, false},
      {"not modified", 304, "", {}, "api_error", {}, false},
      {"redirect", 302, R"({"error":"moved"})", {}, "moved", {}, false},
      {"too deep to read", 500, too_deep, {}, "api_error", {}, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const ApiException e = ApiException::FromResponse(c.body, kNow, c.header, c.status);
    EXPECT_EQ(e.status_code(), c.status);
    // Filled here because a server really answered; failures made locally leave it empty even
    // though they have a status code.
    EXPECT_EQ(e.diagnostic_http_status(), c.status);
    EXPECT_EQ(e.error_code(), c.code);
    EXPECT_EQ(e.retry_after_seconds(), c.retry_after);
    EXPECT_EQ(e.IsUnauthorized(), c.unauthorized);
    EXPECT_FALSE(e.local_diagnostic_code().has_value());
    EXPECT_FALSE(e.diagnostic_windows_error().has_value());
  }
}

// The 408, 502 and 503 here are assigned by the factories, not received, which is why the
// diagnostic HTTP status must stay empty.
TEST(ApiException, LocalFailuresCarryOnlyTheirStatusAndCode) {
  struct Case {
    ApiException exception;
    int status;
    std::string_view code;
  };
  const Case kCases[] = {
      {ApiException::RequestTimeout(), 408, "request_timeout"},
      {ApiException::ResponseTooLarge(), 502, "response_too_large"},
      {ApiException::TransportUnsupported(), 502, "api_transport_unsupported"},
      {ApiException::Local(502, kSubscriptionResponseInvalid), 502,
       "subscription_response_invalid"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(c.exception.status_code(), c.status);
    EXPECT_EQ(c.exception.error_code(), c.code);
    EXPECT_FALSE(c.exception.diagnostic_http_status().has_value());
    EXPECT_FALSE(c.exception.retry_after_seconds().has_value());
    EXPECT_FALSE(c.exception.local_diagnostic_code().has_value());
    EXPECT_FALSE(c.exception.diagnostic_windows_error().has_value());
  }
  // The general error code stays the same for every lookup failure; the specific cause and the
  // Windows error travel in separate fields.
  const ApiException resolution = ApiException::ResolutionUnavailable("broker_unavailable", 1460);
  EXPECT_EQ(resolution.status_code(), 503);
  EXPECT_EQ(resolution.error_code(), "api_resolution_unavailable");
  EXPECT_EQ(resolution.local_diagnostic_code(), "broker_unavailable");
  EXPECT_EQ(resolution.diagnostic_windows_error(), 1460);
  EXPECT_FALSE(resolution.diagnostic_http_status().has_value());
}

TEST(ApiException, AResolverFailureNamesItsCause) {
  using codec::TypedValue;
  using codec::TypedValueMap;
  // Builds the one-entry details map a channel error carries. The value is a parameter so that
  // rows can pass a wrong type or an out-of-range number.
  const auto details = [](TypedValue win32_error) {
    TypedValueMap map;
    map.emplace(TypedValue(std::string("win32_error")), std::move(win32_error));
    return TypedValue(std::move(map));
  };
  const struct {
    std::string_view name;
    std::exception_ptr failure;
    std::string_view cause;
    // Kept only for an integer that fits 32 unsigned bits: 4294967295 passes, -1 and the text "5"
    // do not. A channel code that is not passed through, such as "storage_error", loses even a
    // valid 5.
    std::optional<int64_t> windows_error;
  } kCases[] = {
      {"broker code with its error",
       Failure(ChannelError("broker_unavailable", "m", details(TypedValue(int64_t{2})))),
       "broker_unavailable", 2},
      {"largest Windows error",
       Failure(ChannelError("service_unavailable", "m", details(TypedValue(int64_t{4294967295})))),
       "service_unavailable", 4294967295},
      {"Windows error out of range",
       Failure(ChannelError("broker_busy", "m", details(TypedValue(int64_t{-1})))), "broker_busy",
       std::nullopt},
      {"Windows error as text",
       Failure(ChannelError("broker_busy", "m", details(TypedValue(std::string("5"))))),
       "broker_busy", std::nullopt},
      {"details not a map", Failure(ChannelError("permission_denied", "m", TypedValue(int64_t{5}))),
       "permission_denied", std::nullopt},
      {"another channel code",
       Failure(ChannelError("storage_error", "m", details(TypedValue(int64_t{5})))),
       "native_operation_failed", std::nullopt},
      {"channel missing", Failure(MissingChannelHandler("kivovpn/wireguard", "resolve")),
       "native_bridge_unavailable", std::nullopt},
      {"malformed answer", Failure(FormatError("Invalid API address list.")),
       "api_resolver_invalid_response", std::nullopt},
      {"wrong type", Failure(TypeError("t")), "api_resolver_invalid_response", std::nullopt},
      {"time-out", Failure(TransportFailure(FailureKind::kTimeout, "t")), "network_timeout",
       std::nullopt},
      {"anything else", Failure(std::runtime_error("x")), "native_operation_failed", std::nullopt},
      {"nothing", nullptr, "native_operation_failed", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The last row passes a null pointer, which must not be rethrown, so it has to be handled
    // before the exception's type is examined.
    const ApiException e = ApiException::FromResolverFailure(c.failure);
    EXPECT_EQ(e.status_code(), 503);
    EXPECT_EQ(e.error_code(), "api_resolution_unavailable");
    EXPECT_EQ(e.local_diagnostic_code(), c.cause);
    EXPECT_EQ(e.diagnostic_windows_error(), c.windows_error);
    EXPECT_EQ(e.diagnostic_failure_code(), c.cause);
    EXPECT_FALSE(e.diagnostic_http_status().has_value());
  }
}

TEST(ApiException, DiagnosticFailureCodeAndText) {
  struct Case {
    ApiExceptionFields fields;
    // A local diagnostic code takes precedence over the error code. Otherwise known codes stay,
    // "network_unreachable" is grouped under "network_error", and a well-formed but unlisted code
    // becomes "unknown_error".
    std::string_view failure_code;
    // Shows the error code, never the local cause, and mentions the retry wait only when there is
    // one.
    std::string_view text;
  };
  const Case kCases[] = {
      {{.status_code = 401, .error_code = "unauthorized"},
       "unauthorized",
       "ApiException(statusCode: 401, errorCode: unauthorized)"},
      // Sign-in codes stay although reports do not list them.
      {{.status_code = 400, .error_code = "desktop_auth_invalid_grant"},
       "desktop_auth_invalid_grant",
       "ApiException(statusCode: 400, errorCode: desktop_auth_invalid_grant)"},
      {{.status_code = 409, .error_code = "device_location_locked"},
       "device_location_locked",
       "ApiException(statusCode: 409, errorCode: device_location_locked)"},
      {{.status_code = 503, .error_code = "network_unreachable", .retry_after_seconds = 30},
       "network_error",
       "ApiException(statusCode: 503, errorCode: network_unreachable, retryAfterSeconds: 30)"},
      {{.status_code = 418, .error_code = "made_up_code"},
       "unknown_error",
       "ApiException(statusCode: 418, errorCode: made_up_code)"},
      {{.status_code = 503,
        .error_code = "api_resolution_unavailable",
        .local_diagnostic_code = "api_resolver_invalid_response"},
       "api_resolver_invalid_response",
       "ApiException(statusCode: 503, errorCode: api_resolution_unavailable)"},
      {{.status_code = 500, .error_code = "Not Stable"},
       "api_error",
       "ApiException(statusCode: 500, errorCode: api_error)"},
  };
  for (const Case& c : kCases) {
    // The constructor also applies the code format: "Not Stable" is replaced by "api_error", which
    // then appears in both the failure code and the text.
    const ApiException e(c.fields);
    EXPECT_EQ(e.diagnostic_failure_code(), c.failure_code) << c.text;
    EXPECT_EQ(e.ToString(), c.text);
    EXPECT_EQ(e.message(), c.text);
  }
}

TEST(ApiException, TheTraceRecordsItAsAStructuredFailure) {
  // Formats at time 0 with a one-letter area and event, so the prefix has a known length and can
  // be cut off, leaving just the failure's own fields.
  const auto elements = [](const ApiException& e) {
    const std::string line =
        FormatTraceLine(0, "a", "e", FailureTraceFieldsOf(std::make_exception_ptr(e), {}));
    return line.substr(std::string_view("1970-01-01T00:00:00.000Z area=a event=e ").size());
  };
  EXPECT_EQ(elements(ApiException::FromResponse(R"({"error":"rate_limited"})", kNow, {}, 429)),
            "code=rate_limited http_status=429 error_kind=structured");
  EXPECT_EQ(elements(ApiException::ResolutionUnavailable("broker_unavailable", 1460)),
            "code=broker_unavailable windows_error=1460 error_kind=structured");
  EXPECT_EQ(elements(ApiException::ResolutionUnavailable("api_resolver_invalid_response", {})),
            "code=api_resolver_invalid_response error_kind=structured");
  // No http_status=408 appears, since the trace takes the diagnostic status and not the assigned
  // one.
  EXPECT_EQ(elements(ApiException::RequestTimeout()), "code=request_timeout error_kind=structured");
}

}  // namespace
}  // namespace kivovpn::app
