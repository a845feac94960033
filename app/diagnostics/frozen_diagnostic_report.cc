/*
 * Rebuilds a report from stored bytes or throws FormatError with one fixed message. The cheap
 * checks run first, the parsed document must encode back to the same bytes, and the id, time and
 * consent mode are then read from it. The document is dropped afterwards; what stays is an
 * unchanged copy of the bytes in shared storage.
 */
#include "app/diagnostics/frozen_diagnostic_report.h"

#include <optional>
#include <string_view>
#include <utility>

#include "app/core/json_document.h"
#include "app/core/reply_fields.h"
#include "app/diagnostics/diagnostic_values.h"
#include "app/runtime/failure.h"
#include "windows/runner/common/integrity/utf8_to_wide.h"

namespace kivovpn::app {
namespace {

[[noreturn]] void Refuse() { throw FormatError("Invalid structured diagnostic."); }

}  // namespace

FrozenDiagnosticReport FrozenDiagnosticReport::FromBytes(std::span<const uint8_t> bytes) {
  // Compared before the text is scanned or parsed, so an oversized input costs no more than this;
  // exactly 2,097,152 bytes still passes.
  if (bytes.size() > kMaxFullDiagnosticReportBytes) Refuse();
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!integrity::IsWellFormedUtf8(text)) Refuse();
  Json report;
  try {
    report = ParseJsonDocument(text);
  } catch (const FormatError&) {
    Refuse();
  }
  if (!report.is_object()) Refuse();
  // The stored bytes are what is sent: only the one encoding the report builder writes is
  // accepted, so a body that was touched on disk is not passed off as the report.
  if (report.dump(-1, ' ', false, Json::error_handler_t::strict) != text) Refuse();
  const std::optional<std::string> report_id = TextMember(report, "report_id");
  if (!report_id || !IsDiagnosticId(*report_id)) Refuse();
  if (TextMember(report, "report_type") == "simple" &&
      bytes.size() > kMaxSimpleDiagnosticReportBytes) {
    Refuse();
  }
  UtcInstant created_at{};
  if (const std::optional<std::string> created = TextMember(report, "created_at")) {
    const std::optional<UtcInstant> instant = ParseDiagnosticTime(*created);
    // A report without created_at keeps the epoch, but a value that cannot be read as a time
    // refuses the whole report.
    if (!instant) Refuse();
    created_at = *instant;
  }
  const Json* consent = FindMember(report, "consent");
  const bool manual = consent != nullptr && TextMember(*consent, "mode") == "manual";
  return FrozenDiagnosticReport(
      std::make_shared<const std::vector<uint8_t>>(bytes.begin(), bytes.end()), *report_id,
      created_at, manual);
}

}  // namespace kivovpn::app
