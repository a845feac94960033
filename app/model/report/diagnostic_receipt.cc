/*
 * Turns the service's reply to an upload into a DiagnosticReceipt, throwing the same FormatError
 * whichever test fails. FromJson first rejects unknown members, then matches the ids, status and
 * duplicate flag against what was sent and the HTTP status, and reads the times last.
 */
#include "app/model/report/diagnostic_receipt.h"

#include <array>
#include <optional>

#include "app/model/reply_fields.h"
#include "app/model/report/diagnostic_values.h"
#include "app/runtime/failure.h"

namespace kivovpn::app {
namespace {

constexpr std::array<std::string_view, 6> kReceiptKeys = {
    "report_id", "client_report_id", "received_at", "expires_at", "status", "duplicate"};

// Being [[noreturn]], it ends the function at a failed test, so the optionals dereferenced after
// one hold a value.
[[noreturn]] void Refuse() { throw FormatError("Invalid structured diagnostic."); }

UtcInstant RequiredTime(const Json& reply, std::string_view key) {
  const std::optional<std::string> text = TextMember(reply, key);
  if (!text) Refuse();
  const std::optional<UtcInstant> instant = ParseDiagnosticTime(*text);
  if (!instant) Refuse();
  return *instant;
}

}  // namespace

DiagnosticReceipt DiagnosticReceipt::FromJson(const Json& reply, std::string_view sent_report_id,
                                              int http_status) {
  if (!reply.is_object()) Refuse();
  // This loop catches only extra members; a missing one is caught below, where each of the six is
  // required.
  for (const auto& [key, value] : reply.items()) {
    bool known = false;
    for (std::string_view allowed : kReceiptKeys) known = known || key == allowed;
    if (!known) Refuse();
  }
  DiagnosticReceipt receipt;
  const std::optional<std::string> report_id = TextMember(reply, "report_id");
  const std::optional<std::string> client_report_id = TextMember(reply, "client_report_id");
  // The service names the report by an id of its own: echoing ours back would be a confused reply.
  if (!report_id || !IsDiagnosticId(*report_id) || *report_id == sent_report_id) Refuse();
  if (!client_report_id || *client_report_id != sent_report_id) Refuse();
  // A missing or non-text status gives an empty optional, which is unequal to the text and so
  // refused as well.
  if (TextMember(reply, "status") != "received") Refuse();
  // The flag test below compares with 200 alone, so without this line a 404 with `duplicate` false
  // would pass.
  if (http_status != 200 && http_status != 201) Refuse();
  const Json* duplicate = FindMember(reply, "duplicate");
  // 201 made a new report, 200 found the one it already had.
  if (duplicate == nullptr || !duplicate->is_boolean() ||
      duplicate->get<bool>() != (http_status == 200)) {
    Refuse();
  }
  receipt.received_at = RequiredTime(reply, "received_at");
  receipt.expires_at = RequiredTime(reply, "expires_at");
  // Equal times are refused too.
  if (receipt.expires_at <= receipt.received_at) Refuse();
  receipt.report_id = *report_id;
  receipt.client_report_id = *client_report_id;
  receipt.duplicate = duplicate->get<bool>();
  return receipt;
}

}  // namespace kivovpn::app
