/*
 * Runs IsServiceSubscriptionRefusal over a table of API failures, each built as an ApiException,
 * and compares the verdict with the expected one.
 */
#include "app/core/subscription_refusal.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kivovpn::app {
namespace {

TEST(IsServiceSubscriptionRefusal, OnlyTheServiceItselfStopsTheConnection) {
  struct Case {
    std::string name;
    ApiExceptionFields fields;
    bool refusal;
  };
  // A 403 needs both the code subscription_required and a diagnostic HTTP status: with 403 there
  // it is a refusal, without it not. A 401 needs no such status, but a local diagnostic code turns
  // it into no refusal.
  const Case kCases[] = {
      {"403 subscription_required from the service",
       {.status_code = 403, .error_code = "subscription_required", .diagnostic_http_status = 403},
       true},
      {"401 from the service",
       {.status_code = 401, .error_code = "unauthorized", .diagnostic_http_status = 401},
       true},
      {"401 built here without a cause", {.status_code = 401, .error_code = "unauthorized"}, true},
      {"403 subscription_required built here",
       {.status_code = 403, .error_code = "subscription_required"},
       false},
      {"403 with another code",
       {.status_code = 403, .error_code = "forbidden", .diagnostic_http_status = 403},
       false},
      {"401 with a local cause",
       {.status_code = 401,
        .error_code = "unauthorized",
        .local_diagnostic_code = "broker_unavailable"},
       false},
      {"503 from the service",
       {.status_code = 503, .error_code = "service_unavailable", .diagnostic_http_status = 503},
       false},
      {"a time-out", {.status_code = 408, .error_code = "request_timeout"}, false},
  };
  for (const Case& c : kCases) {
    // The case name is streamed into the failure message, since no trace scope names the row.
    EXPECT_EQ(IsServiceSubscriptionRefusal(ApiException(c.fields)), c.refusal) << c.name;
  }
}

}  // namespace
}  // namespace kivovpn::app
