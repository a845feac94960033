// A finished diagnostic report as it is stored and sent: its exact bytes, which are never
// encoded again, and its report id, the client's name for it that the service's receipt echoes.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "app/core/models.h"

namespace kivovpn::app {

// Copies share the bytes; nothing in a report changes once it exists.
class FrozenDiagnosticReport {
 public:
  // Re-reads stored bytes: at most 2 MiB (8,192 for a simple report) of well-formed UTF-8 that
  // hold one JSON object in its compact encoding, exactly (member order, escapes, no whitespace),
  // with a report id. FormatError otherwise.
  static FrozenDiagnosticReport FromBytes(std::span<const uint8_t> bytes);

  std::span<const uint8_t> body() const { return *body_; }
  const std::string& report_id() const { return report_id_; }
  // `created_at` read as a time (the epoch when the report has none).
  UtcInstant created_at() const { return created_at_; }
  // The consent's mode is "manual".
  bool manual() const { return manual_; }

 private:
  FrozenDiagnosticReport(std::shared_ptr<const std::vector<uint8_t>> body, std::string report_id,
                         UtcInstant created_at, bool manual)
      : body_(std::move(body)),
        report_id_(std::move(report_id)),
        created_at_(created_at),
        manual_(manual) {}

  std::shared_ptr<const std::vector<uint8_t>> body_;
  std::string report_id_;
  UtcInstant created_at_{};
  bool manual_ = false;
};

inline constexpr size_t kMaxFullDiagnosticReportBytes = 2097152;
inline constexpr size_t kMaxSimpleDiagnosticReportBytes = 8192;

}  // namespace kivovpn::app
