/*
 * Builds a checked error record and writes it as JSON. The constructor folds the failure code
 * through DiagnosticCode and looks up each word in its own list, throwing StateError when one is
 * not there. An object that exists therefore holds only listed words, and ToJson writes them
 * without checking again.
 */
#include "app/model/report/diagnostic_error.h"

#include <algorithm>
#include <array>

#include "app/model/report/diagnostic_code.h"
#include "app/model/report/report_enumerations.h"
#include "app/runtime/failure.h"

namespace kivovpn::app {
namespace {

// The range takes a 32-bit code read as signed or as unsigned: 0x80004005 passes both as
// -2147467259 and as 2147500037.
constexpr int64_t kLowestNativeCode = -2147483648LL;
constexpr int64_t kHighestNativeCode = 4294967295LL;
constexpr int64_t kLowestHttpStatus = 100;
constexpr int64_t kHighestHttpStatus = 599;

template <size_t N>
std::string Checked(const std::array<std::string_view, N>& list, std::string_view value,
                    std::string_view what) {
  if (std::find(list.begin(), list.end(), value) == list.end()) {
    throw StateError("A diagnostic error record with an unknown " + std::string(what) + ".");
  }
  return std::string(value);
}

}  // namespace

DiagnosticError::DiagnosticError(const DiagnosticErrorFields& fields)
    : code_(DiagnosticCode(fields.code)),
      domain_(Checked(kErrorDomains, fields.domain, "domain")),
      operation_(Checked(kErrorOperations, fields.operation, "operation")),
      stage_(Checked(kReportStages, fields.stage, "stage")) {
  if (fields.http_status && *fields.http_status >= kLowestHttpStatus &&
      *fields.http_status <= kHighestHttpStatus) {
    http_status_ = fields.http_status;
  }
  // Both or neither must be given: the block below and ToJson test only the domain before they
  // dereference the code.
  if (fields.native_domain.has_value() != fields.native_code.has_value()) {
    throw StateError("A diagnostic error record with half of a native error.");
  }
  if (fields.native_domain) {
    if (*fields.native_code < kLowestNativeCode || *fields.native_code > kHighestNativeCode) {
      throw StateError("A diagnostic error record with a native code out of range.");
    }
    native_domain_ = Checked(kNativeErrorDomains, *fields.native_domain, "native domain");
    native_code_ = fields.native_code;
  }
}

nlohmann::ordered_json DiagnosticError::ToJson() const {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  // The members are written in the order that InWrittenOrder in frozen_diagnostic_report.cc ranks
  // them. If the two differ, FromBytes refuses stored reports that carry an error.
  json["domain"] = domain_;
  json["code"] = code_;
  json["operation"] = operation_;
  json["stage"] = stage_;
  if (http_status_) json["http_status"] = *http_status_;
  if (native_domain_) {
    nlohmann::ordered_json native = nlohmann::ordered_json::object();
    native["domain"] = *native_domain_;
    native["code"] = *native_code_;
    json["native"] = std::move(native);
  }
  return json;
}

}  // namespace kivovpn::app
