/*
 * Checks what a failed request to the account service becomes: a text for the user, a diagnostic
 * record, or an issue about the capacity of a location. Two small builders make most of the
 * inputs, one for a failure with a local cause and no reply, the other for a reply of the service.
 * The tests pass these to the functions under test and compare the result with the rows of the
 * shared text tables or with literal JSON. They share no state, so each can run alone and in any
 * order.
 */
#include "app/core/local_failure_texts.h"

#include <gtest/gtest.h>

#include <string>

#include "app/core/tests/error_text_tables.h"
#include "app/runtime/diagnostic_codes.h"

namespace kivovpn::app {
namespace {

// The Windows error is left out unless a case gives one, and the expected JSON then has no
// "native" object. It is 64 bits wide so that a case can pass values just outside the accepted
// range, such as 4294967296.
ApiException LocalFailure(std::string local_code, std::optional<int64_t> windows_error = {}) {
  return ApiException::ResolutionUnavailable(std::move(local_code), windows_error);
}

// Puts the one status in both fields, the reply's own and the one kept for diagnostics, and sets
// no local cause. Cases that need a reply and a local cause together build the exception by hand.
ApiException Reply(int status, std::string code) {
  return ApiException(ApiExceptionFields{
      .status_code = status, .error_code = std::move(code), .diagnostic_http_status = status});
}

// The code and the expected text both come from the table, so a new row is covered without a
// change here. The loop goes on after a mismatch, and the code printed with it tells which row
// differed.
TEST(LocalApiFailureMessage, EveryRowOfTheTable) {
  for (const auto& row : testing::kLocalFailureRows) {
    EXPECT_EQ(LocalApiFailureMessage(LocalFailure(std::string(*row.code))), row.text) << *row.code;
  }
}

TEST(LocalApiFailureMessage, EveryNamedCauseIsOneTheLocalCodeKeeps) {
  // A cause the normalisation folds into "unknown_error" would never reach its row.
  for (const auto& row : testing::kLocalFailureRows) {
    const std::string_view code = *row.code;
    // Rows with this general text are exempt, so only causes with a more precise text must be
    // known codes. The match is on the exact wording: if the table's sentence changes and this one
    // does not, those rows are checked as well.
    if (row.text == "La vérification n’a pas abouti. La cause n’est pas encore identifiée.") {
      continue;
    }
    EXPECT_TRUE(IsKnownFailureCode(code)) << code;
  }
}

// The answer must be empty, not a general text, for each way of not being a purely local failure:
// a reply alone, a reply beside a local cause, and neither of the two.
TEST(LocalApiFailureMessage, NothingForAFailureThatIsNotLocal) {
  const ApiException kCases[] = {
      Reply(503, "service_unavailable"),
      // A reply and a local cause: the service answered.
      ApiException(ApiExceptionFields{.status_code = 503,
                                      .error_code = "api_resolution_unavailable",
                                      .diagnostic_http_status = 503,
                                      .local_diagnostic_code = "broker_busy"}),
      // No reply, but no local cause either.
      ApiException::RequestTimeout(),
      ApiException::Local(403, "subscription_required"),
  };
  for (const auto& error : kCases) {
    EXPECT_EQ(LocalApiFailureMessage(error), std::nullopt) << error.ToString();
  }
}

// The whole dumped text is compared, so the order of the keys counts as much as their values:
// domain, code, operation and stage come first, then "http_status" or "native" where the case has
// one. A value that is out of range removes its key altogether instead of being clamped: status
// 700 leaves no "http_status", and 4294967296 leaves no "native".
TEST(ApiFailureDiagnostic, RecordsTheCauseWhereItHappened) {
  const struct {
    ApiException error;
    std::string_view operation;
    std::string_view stage;
    std::string json;
  } kCases[] = {
      {Reply(409, "device_limit"), "connect", "enrollment",
       R"({"domain":"api","code":"device_limit","operation":"connect","stage":"enrollment",)"
       R"("http_status":409})"},
      {Reply(403, "subscription_required"), "renew", "certificate_renewal",
       R"({"domain":"api","code":"subscription_required","operation":"renew",)"
       R"("stage":"certificate_renewal","http_status":403})"},
      // The local cause names the code, even beside a reply.
      {ApiException(ApiExceptionFields{.status_code = 503,
                                       .error_code = "api_error",
                                       .diagnostic_http_status = 503,
                                       .local_diagnostic_code = "broker_busy"}),
       "connect", "enrollment",
       R"({"domain":"api","code":"broker_busy","operation":"connect","stage":"enrollment",)"
       R"("http_status":503})"},
      // A status the service cannot have sent is left out, the domain stays "api".
      {Reply(700, "api_error"), "connect", "enrollment",
       R"({"domain":"api","code":"api_error","operation":"connect","stage":"enrollment"})"},
      {LocalFailure("storage_io_error"), "connect", "enrollment",
       R"({"domain":"storage","code":"storage_io_error","operation":"connect",)"
       R"("stage":"enrollment"})"},
      {LocalFailure("secure_storage_read_failed"), "restore", "startup",
       R"({"domain":"storage","code":"secure_storage_read_failed","operation":"restore",)"
       R"("stage":"startup"})"},
      {LocalFailure("broker_busy"), "connect", "enrollment",
       R"({"domain":"system","code":"broker_busy","operation":"connect","stage":"enrollment"})"},
      {LocalFailure("permission_denied"), "disconnect", "recovery",
       R"({"domain":"system","code":"permission_denied","operation":"disconnect",)"
       R"("stage":"recovery"})"},
      {LocalFailure("network_timeout"), "connect", "enrollment",
       R"({"domain":"client","code":"network_timeout","operation":"connect",)"
       R"("stage":"enrollment"})"},
      // Neither a reply nor a local cause.
      {ApiException::RequestTimeout(), "connect", "enrollment",
       R"({"domain":"client","code":"request_timeout","operation":"connect",)"
       R"("stage":"enrollment"})"},
      // The Windows error within -2147483648..4294967295, as a Win32 number.
      {LocalFailure("native_operation_failed", -5), "connect", "enrollment",
       R"({"domain":"system","code":"native_operation_failed","operation":"connect",)"
       R"("stage":"enrollment","native":{"domain":"win32","code":-5}})"},
      {LocalFailure("native_operation_failed", 4294967295), "connect", "enrollment",
       R"({"domain":"system","code":"native_operation_failed","operation":"connect",)"
       R"("stage":"enrollment","native":{"domain":"win32","code":4294967295}})"},
      {LocalFailure("native_operation_failed", -2147483648LL), "connect", "enrollment",
       R"({"domain":"system","code":"native_operation_failed","operation":"connect",)"
       R"("stage":"enrollment","native":{"domain":"win32","code":-2147483648}})"},
      {LocalFailure("native_operation_failed", 4294967296), "connect", "enrollment",
       R"({"domain":"system","code":"native_operation_failed","operation":"connect",)"
       R"("stage":"enrollment"})"},
      {LocalFailure("native_operation_failed", -2147483649LL), "connect", "enrollment",
       R"({"domain":"system","code":"native_operation_failed","operation":"connect",)"
       R"("stage":"enrollment"})"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(ApiFailureDiagnostic(c.error, c.operation, c.stage).ToJson().dump(), c.json)
        << c.error.ToString();
  }
}

// Only the domain is compared here; the full record of a few of these codes is checked in the test
// above.
TEST(ApiFailureDiagnostic, EveryLocalCauseOfTheSystem) {
  for (const std::string_view code :
       {"broker_unavailable", "broker_write_failed", "broker_response_timeout",
        "broker_protocol_error", "broker_busy", "runtime_owned_by_another_user",
        "runtime_detection_failed", "runtime_status_unavailable", "runtime_unavailable",
        "native_bridge_unavailable", "native_operation_failed", "service_configuration_mismatch",
        "service_unavailable", "maintenance_in_progress", "permission_denied"}) {
    EXPECT_EQ(
        ApiFailureDiagnostic(LocalFailure(std::string(code)), "connect", "enrollment").domain(),
        "system")
        << code;
  }
  // Causes outside the system and storage groups fall back to "client", and so does a code that no
  // list names.
  for (const std::string_view code :
       {"api_bootstrap_unavailable", "endpoint_resolution_failed", "made_up_code"}) {
    EXPECT_EQ(
        ApiFailureDiagnostic(LocalFailure(std::string(code)), "connect", "enrollment").domain(),
        "client")
        << code;
  }
}

// The status and the code must match as a pair: 409 with "server_full" gives an issue, while 503
// with the same code gives none, and the reverse holds for "capacity_unavailable".
TEST(LocationCapacityIssue, OnlyTheTwoRefusals) {
  const struct {
    ApiException error;
    // Empty where the reply must not become a capacity issue.
    std::optional<DeviceEnrollmentIssueKind> kind;
  } kCases[] = {
      {Reply(409, "server_full"), DeviceEnrollmentIssueKind::kServerFull},
      {Reply(503, "capacity_unavailable"), DeviceEnrollmentIssueKind::kCapacityUnavailable},
      {Reply(503, "server_full"), std::nullopt},
      {Reply(409, "capacity_unavailable"), std::nullopt},
      {Reply(409, "device_location_locked"), std::nullopt},
      {Reply(409, "device_limit"), std::nullopt},
      {Reply(503, "node_unavailable"), std::nullopt},
  };
  for (const auto& c : kCases) {
    const std::optional<DeviceEnrollmentIssue> issue = LocationCapacityIssue(c.error);
    // Stops the test on a mismatch, so below this line the issue and the expected kind are either
    // both present or both absent, and reading the kind is valid.
    ASSERT_EQ(issue.has_value(), c.kind.has_value()) << c.error.ToString();
    if (!issue) continue;
    for (const auto& row : testing::kIssueCardRows) {
      // The row is found by the expected kind, so the title and the message are compared with the
      // shared card table and not with a copy of the texts.
      if (row.kind != *c.kind) continue;
      EXPECT_EQ(issue->kind, row.kind);
      EXPECT_EQ(issue->title, row.title);
      EXPECT_EQ(issue->message, row.message);
      // The replies built here name no wait, so the issue must not carry one.
      EXPECT_EQ(issue->retry_after_seconds, std::nullopt);
    }
  }
}

}  // namespace
}  // namespace kivovpn::app
