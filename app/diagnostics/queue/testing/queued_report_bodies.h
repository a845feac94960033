// Report bodies for the queue's tests, written out as the report builder encodes them, so the
// queue's readers see the bytes a real store holds.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/model/report/frozen_diagnostic_report.h"

namespace kivovpn::app::testing {

// A simple report (one error) with this id, creation time ("YYYY-MM-DDTHH:MM:SS.mmmZ") and
// consent mode.
inline std::string SimpleReportBody(std::string_view report_id, std::string_view created_at,
                                    bool manual) {
  return std::string(R"({"schema_version":1,"report_id":")") + std::string(report_id) +
         R"(","report_type":"simple","platform":"windows","app_version":"1.0.17","created_at":")" +
         std::string(created_at) + R"(","consent":{"mode":")" +
         (manual ? "manual" : "automatic_opt_in") +
         R"(","notice_version":1},"protocol":"wireguard","state":"error","occurrences":1,)"
         R"("error":{"domain":"tunnel","code":"unknown_error","operation":"connect",)"
         R"("stage":"handshake"},"truncated":false,"dropped_events":0})";
}

inline std::vector<uint8_t> Bytes(std::string_view text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

inline FrozenDiagnosticReport SimpleReport(std::string_view report_id, std::string_view created_at,
                                           bool manual) {
  const std::vector<uint8_t> bytes = Bytes(SimpleReportBody(report_id, created_at, manual));
  return FrozenDiagnosticReport::FromBytes(bytes);
}

// The i-th test id: a version-4-shaped id that differs in its last digits.
inline std::string ReportId(int i) {
  std::string tail = std::to_string(i);
  return "0b5a2f7e-1c2d-4e3f-8a9b-" + std::string(12 - tail.size(), '0') + tail;
}

}  // namespace kivovpn::app::testing
