// Fuzzes what the diagnostics road reads from outside: a stored report's bytes and the service's
// receipt. Only FormatError may come out; what is accepted holds the shape it promises (a stored
// report is checked once more against the schema: a second check that refused would abort).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "app/model/json_document.h"
#include "app/model/report/diagnostic_receipt.h"
#include "app/model/report/diagnostic_values.h"
#include "app/model/report/frozen_diagnostic_report.h"
#include "app/model/report/report_schema.h"
#include "app/runtime/failure.h"

namespace {

using namespace kivovpn::app;

void Require(bool condition) {
  if (!condition) std::abort();
}

constexpr std::string_view kSent = "0f8fad5b-d9cb-469f-a165-70867728950e";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    const FrozenDiagnosticReport report =
        FrozenDiagnosticReport::FromBytes(std::span<const uint8_t>(data, size));
    Require(report.body().size() == size && IsDiagnosticId(report.report_id()));
    // What is accepted is a valid report whose one encoding is exactly the bytes given.
    ValidateDiagnosticReport(report.ToJson());
    Require(report.ToJson().dump() == std::string_view(reinterpret_cast<const char*>(data), size));
    Require(report.manual() == (report.ToJson().at("consent").at("mode") == "manual"));
  } catch (const FormatError&) {
  }
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const Json reply = ParseJsonDocument(text);
    for (const int status : {200, 201}) {
      try {
        const DiagnosticReceipt receipt = DiagnosticReceipt::FromJson(reply, kSent, status);
        Require(receipt.client_report_id == kSent && receipt.report_id != kSent);
        Require(receipt.duplicate == (status == 200) && receipt.expires_at > receipt.received_at);
      } catch (const FormatError&) {
      }
    }
  } catch (const FormatError&) {
  }
  return 0;
}
