/*
 * Pins down how an error record is built from its fields and written as JSON. The fields go into
 * the DiagnosticError constructor, which throws a StateError for a word or native code it does not
 * admit, and ToJson then writes the accepted record in one fixed member order. A bad HTTP status
 * or an unknown code is treated more mildly: the status is left out and the code folded, with no
 * exception.
 */
#include "app/model/report/diagnostic_error.h"

#include <gtest/gtest.h>

#include <string>

#include "app/runtime/failure.h"

namespace kivovpn::app {
namespace {

// The order is domain, code, operation, stage, http_status, native. The two native fields become
// one nested object, and an absent status or native pair leaves no null behind.
TEST(DiagnosticError, JsonFormKeepsItsOrderAndLeavesOutWhatIsAbsent) {
  const struct {
    DiagnosticErrorFields fields;
    std::string json;
  } kCases[] = {
      {{.code = "device_limit",
        .domain = "api",
        .operation = "connect",
        .stage = "enrollment",
        .http_status = 409},
       R"({"domain":"api","code":"device_limit","operation":"connect","stage":"enrollment",)"
       R"("http_status":409})"},
      {{.code = "broker_unavailable",
        .domain = "system",
        .operation = "renew",
        .stage = "certificate_renewal",
        .native_domain = "win32",
        .native_code = -5},
       R"({"domain":"system","code":"broker_unavailable","operation":"renew",)"
       R"("stage":"certificate_renewal","native":{"domain":"win32","code":-5}})"},
      {{.code = "tunnel_failure",
        .domain = "tunnel",
        .operation = "restore",
        .stage = "recovery",
        .http_status = 503,
        .native_domain = "hresult",
        .native_code = 2147942405},
       R"({"domain":"tunnel","code":"tunnel_failure","operation":"restore","stage":"recovery",)"
       R"("http_status":503,"native":{"domain":"hresult","code":2147942405}})"},
      // The code is the report's: renamed, or folded into "unknown_error".
      {{.code = "network_unreachable",
        .domain = "client",
        .operation = "update",
        .stage = "startup"},
       R"({"domain":"client","code":"network_error","operation":"update","stage":"startup"})"},
      {{.code = "made_up_code", .domain = "storage", .operation = "disconnect", .stage = "storage"},
       R"({"domain":"storage","code":"unknown_error","operation":"disconnect","stage":"storage"})"},
      {{.code = std::nullopt, .domain = "client", .operation = "connect", .stage = "enrollment"},
       R"({"domain":"client","code":"unknown_error","operation":"connect","stage":"enrollment"})"},
      // A status outside 100..599 is no status.
      {{.code = "api_error",
        .domain = "api",
        .operation = "connect",
        .stage = "enrollment",
        .http_status = 600},
       R"({"domain":"api","code":"api_error","operation":"connect","stage":"enrollment"})"},
      {{.code = "api_error",
        .domain = "api",
        .operation = "connect",
        .stage = "enrollment",
        .http_status = 99},
       R"({"domain":"api","code":"api_error","operation":"connect","stage":"enrollment"})"},
      {{.code = "api_error",
        .domain = "api",
        .operation = "connect",
        .stage = "enrollment",
        .http_status = 100},
       R"({"domain":"api","code":"api_error","operation":"connect","stage":"enrollment",)"
       R"("http_status":100})"},
      {{.code = "api_error",
        .domain = "api",
        .operation = "connect",
        .stage = "enrollment",
        .http_status = 599},
       R"({"domain":"api","code":"api_error","operation":"connect","stage":"enrollment",)"
       R"("http_status":599})"},
  };
  for (const auto& c : kCases) {
    // Comparing the dumped text rather than parsed values makes a changed member order fail the
    // row.
    EXPECT_EQ(DiagnosticError(c.fields).ToJson().dump(), c.json);
  }
}

// Each row breaks one rule of a valid record. The native domain and code must come as a pair, the
// words are case-sensitive, and an empty domain is no better than an unknown one.
TEST(DiagnosticError, AnInvalidRecordIsAProgrammingError) {
  // The common starting point, with no status and no native pair. Rows about the native part have
  // to add what they need themselves.
  const DiagnosticErrorFields kValid{
      .code = "tunnel_failure", .domain = "tunnel", .operation = "connect", .stage = "enrollment"};
  // Copies the valid fields, lets the callable alter the copy by reference and returns it, so no
  // row sees the change of another.
  const auto with = [&](auto change) {
    DiagnosticErrorFields fields = kValid;
    change(fields);
    return fields;
  };
  const struct {
    const char* name;
    DiagnosticErrorFields fields;
  } kCases[] = {
      {"domain", with([](auto& f) { f.domain = "network"; })},
      {"empty domain", with([](auto& f) { f.domain = ""; })},
      {"operation", with([](auto& f) { f.operation = "migrate"; })},
      {"stage", with([](auto& f) { f.stage = "Enrollment"; })},
      {"native domain", with([](auto& f) {
         // The code is given as well, so the pair is complete and only the word "ntstatus" can
         // cause the refusal.
         f.native_domain = "ntstatus";
         f.native_code = 5;
       })},
      {"native domain alone", with([](auto& f) { f.native_domain = "win32"; })},
      {"native code alone", with([](auto& f) { f.native_code = 5; })},
      {"native code too high", with([](auto& f) {
         f.native_domain = "win32";
         // This is 2^32, one above the highest accepted code, 4294967295.
         f.native_code = 4294967296;
       })},
      {"native code too low", with([](auto& f) {
         f.native_domain = "hresult";
         // One below -2^31, the lowest accepted code.
         f.native_code = -2147483649LL;
       })},
  };
  // Without this check the throwing rows would prove little, since a baseline that was itself
  // invalid would make them throw as well.
  EXPECT_NO_THROW(DiagnosticError{kValid});
  // Every word the report's error record admits, not only the common ones: the tunnel health
  // probe, a protection check, a tunnel start and an errno-numbered failure.
  EXPECT_NO_THROW(DiagnosticError(with([](auto& f) {
    f.domain = "protection";
    f.operation = "probe";
    f.stage = "guard_verify";
    f.native_domain = "errno";
    f.native_code = 5;
  })));
  EXPECT_NO_THROW(DiagnosticError(with([](auto& f) {
    f.domain = "tunnel";
    f.operation = "connect";
    f.stage = "tunnel_start";
  })));
  for (const auto& c : kCases) {
    EXPECT_THROW(DiagnosticError{c.fields}, StateError) << c.name;
  }
  // The bounds themselves are codes.
  EXPECT_NO_THROW(DiagnosticError(with([](auto& f) {
    // The accepted range joins signed and unsigned 32-bit numbers, from -2147483648 to 4294967295,
    // so a native code can be recorded in either reading. A plain 32-bit type could not hold both
    // ends.
    f.native_domain = "win32";
    f.native_code = 4294967295;
  })));
  EXPECT_NO_THROW(DiagnosticError(with([](auto& f) {
    f.native_domain = "win32";
    f.native_code = -2147483648LL;
  })));
}

}  // namespace
}  // namespace kivovpn::app
