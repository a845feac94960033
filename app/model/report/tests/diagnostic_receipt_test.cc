/*
 * Checks how the service's answer to a sent report is read. FromJson takes the reply, the id that
 * was sent and the HTTP status, and all three must agree before a receipt comes back; otherwise it
 * throws a FormatError. The tests start from one well-formed reply and alter it.
 */
#include "app/model/report/diagnostic_receipt.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "app/runtime/failure.h"

namespace kivovpn::app {
namespace {

using namespace std::chrono;

// The two ids must differ: a reply whose report_id equals the sent id is refused.
constexpr std::string_view kSent = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr std::string_view kServiceId = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// Well formed for either flag, but the flag must match the status given to FromJson: false goes
// with 201 and true with 200.
Json Reply(bool duplicate) {
  return Json{{"report_id", kServiceId},
              {"client_report_id", kSent},
              {"received_at", "2026-12-15T12:00:00Z"},
              {"expires_at", "2027-03-15T12:00:00Z"},
              {"status", "received"},
              {"duplicate", duplicate}};
}

TEST(DiagnosticReceipt, ReadsANewAndADuplicateReceipt) {
  const DiagnosticReceipt created = DiagnosticReceipt::FromJson(Reply(false), kSent, 201);
  EXPECT_EQ(created.report_id, kServiceId);
  EXPECT_EQ(created.client_report_id, kSent);
  EXPECT_FALSE(created.duplicate);
  EXPECT_EQ(created.received_at, UtcInstant(sys_days(year(2026) / 12 / 15) + 12h));
  EXPECT_EQ(created.expires_at, UtcInstant(sys_days(year(2027) / 3 / 15) + 12h));
  EXPECT_TRUE(DiagnosticReceipt::FromJson(Reply(true), kSent, 200).duplicate);
}

// The members must be exactly the expected ones with the expected types, so a duplicate flag of 0
// is refused. Expiry must be later than receipt; an equal time fails.
TEST(DiagnosticReceipt, RefusesEveryBrokenRule) {
  const struct {
    std::string_view name;
    int status;
    std::function<void(Json&)> change;
  } kCases[] = {
      {"200 but not a duplicate", 200, [](Json& r) { r["duplicate"] = false; }},
      {"201 but a duplicate", 201, [](Json& r) { r["duplicate"] = true; }},
      {"duplicate not a flag", 201, [](Json& r) { r["duplicate"] = 0; }},
      {"no duplicate", 201, [](Json& r) { r.erase("duplicate"); }},
      {"status 202", 202, [](Json&) {}},
      {"our own id echoed", 201, [](Json& r) { r["report_id"] = kSent; }},
      {"service id not an id", 201, [](Json& r) { r["report_id"] = "report-1"; }},
      {"another client id", 201, [](Json& r) { r["client_report_id"] = kServiceId; }},
      {"a sixth key", 201, [](Json& r) { r["extra"] = 1; }},
      {"status not received", 201, [](Json& r) { r["status"] = "accepted"; }},
      {"expires when received", 201, [](Json& r) { r["expires_at"] = "2026-12-15T12:00:00Z"; }},
      {"received not a time", 201, [](Json& r) { r["received_at"] = "today"; }},
      {"no expiry", 201, [](Json& r) { r.erase("expires_at"); }},
      {"not an object", 201, [](Json& r) { r = Json::array(); }},
  };
  for (const auto& c : kCases) {
    // A fresh reply for each row, with duplicate false. It would be accepted with status 201, so
    // the row's change or status is what causes the refusal.
    Json reply = Reply(false);
    c.change(reply);
    EXPECT_THROW(DiagnosticReceipt::FromJson(reply, kSent, c.status), FormatError) << c.name;
  }
}

}  // namespace
}  // namespace kivovpn::app
