/*
 * Checks that a report is taken over byte for byte or refused. FromBytes gets its input as a view
 * of raw bytes, and the tests compare the stored body with that input or expect a FormatError.
 * Accepted text is compact JSON in one fixed spelling with a lower-case report id, and its size
 * limit depends on the report type.
 */
#include "app/diagnostics/frozen_diagnostic_report.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/runtime/failure.h"

namespace kivovpn::app {
namespace {

constexpr std::string_view kId = "0f8fad5b-d9cb-469f-a165-70867728950e";

// The span only borrows the text, so the string behind it must outlive the call; the callers pass
// named strings or table rows, not temporaries.
std::span<const uint8_t> Bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// A compact report of exactly `size` bytes, padded in a text member.
std::string ReportOfSize(std::string_view type, size_t size) {
  const std::string head = R"({"schema_version":1,"report_id":")" + std::string(kId) +
                           R"(","report_type":")" + std::string(type) + R"(","pad":")";
  const std::string tail = R"("})";
  // The padding fills whatever head and tail leave over. `size` must be at least their combined
  // length, or the unsigned subtraction would wrap.
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

TEST(FrozenDiagnosticReport, KeepsTheExactBytesAndTheReportId) {
  const std::string body =
      R"({"schema_version":1,"report_id":"0f8fad5b-d9cb-469f-a165-70867728950e",)"
      R"("report_type":"full","note":"a\"b\\c\n\u001f/é"})";
  const FrozenDiagnosticReport report = FrozenDiagnosticReport::FromBytes(Bytes(body));
  EXPECT_EQ(report.report_id(), kId);
  EXPECT_EQ(std::string(report.body().begin(), report.body().end()), body);
  // Copies share the one body.
  const FrozenDiagnosticReport copy = report;
  // Equal addresses, not just equal contents, prove that copying a report does not duplicate its
  // bytes.
  EXPECT_EQ(copy.body().data(), report.body().data());
}

TEST(FrozenDiagnosticReport, RefusesAnyOtherEncodingOrSize) {
  const struct {
    std::string_view name;
    std::string body;
    bool accepted;
  } kCases[] = {
      {"space after a colon", R"({"report_id": "0f8fad5b-d9cb-469f-a165-70867728950e"})", false},
      {"escaped slash", R"({"report_id":"0f8fad5b-d9cb-469f-a165-70867728950e","a":"\/"})", false},
      {"upper-case escape", R"({"report_id":"0f8fad5b-d9cb-469f-a165-70867728950e","a":"\u001F"})",
       false},
      {"escaped letter", R"({"report_id":"0f8fad5b-d9cb-469f-a165-70867728950e","a":"\u0041"})",
       false},
      {"duplicate member", R"({"report_id":"0f8fad5b-d9cb-469f-a165-70867728950e","a":1,"a":1})",
       false},
      {"trailing newline",
       R"({"report_id":"0f8fad5b-d9cb-469f-a165-70867728950e"})"
       "\n",
       false},
      {"not UTF-8", "{\"report_id\":\"0f8fad5b-d9cb-469f-a165-70867728950e\",\"a\":\"\xff\"}",
       false},
      {"no report id", R"({"schema_version":1})", false},
      {"upper-case report id", R"({"report_id":"0F8FAD5B-D9CB-469F-A165-70867728950E"})", false},
      {"not an object", R"(["0f8fad5b-d9cb-469f-a165-70867728950e"])", false},
      {"full at the limit", ReportOfSize("full", kMaxFullDiagnosticReportBytes), true},
      {"full over the limit", ReportOfSize("full", kMaxFullDiagnosticReportBytes + 1), false},
      {"simple at the limit", ReportOfSize("simple", kMaxSimpleDiagnosticReportBytes), true},
      {"simple over the limit", ReportOfSize("simple", kMaxSimpleDiagnosticReportBytes + 1), false},
  };
  // The limits are inclusive: a report of exactly the maximum for its type passes, and one more
  // byte is refused.
  for (const auto& c : kCases) {
    if (c.accepted) {
      EXPECT_EQ(FrozenDiagnosticReport::FromBytes(Bytes(c.body)).body().size(), c.body.size())
          << c.name;
    } else {
      EXPECT_THROW(FrozenDiagnosticReport::FromBytes(Bytes(c.body)), FormatError) << c.name;
    }
  }
}

}  // namespace
}  // namespace kivovpn::app
