// A finished diagnostic report as it is stored and sent: its exact bytes, which are never
// encoded again, its checked JSON value, and its report id, the client's name for it that the
// service's receipt echoes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/model/models.h"
#include "app/model/report/diagnostic_error.h"
#include "app/model/report/diagnostic_support_check.h"
#include "app/runtime/random_source.h"

namespace kivovpn::app {

enum class DiagnosticReportKind {
  kSimple,  // one error, small: the only kind that may be sent automatically
  kFull,    // the user's own run, with its fragments and timeline
};

enum class DiagnosticConsent {
  kAutomatic,  // sent under the user's standing opt-in
  kManual,     // the user asked for this one
};

struct DiagnosticReportFields {
  std::string app_version;  // "major.minor.patch"
  UtcInstant created_at;
  // Fragment name ("environment", "snapshot", "checks", "windows", "repairs") to its value, in
  // the order they are written.
  Json fragments = Json::object();
  DiagnosticReportKind kind = DiagnosticReportKind::kSimple;
  DiagnosticConsent consent = DiagnosticConsent::kAutomatic;
  std::string state;
  std::string protocol = "unknown";
  std::optional<DiagnosticError> error;
  // Event objects (DiagnosticEvent::ToJson); only a full report carries them.
  std::vector<Json> events;
  int64_t occurrences = 1;
  bool truncated = false;
  int64_t dropped_events = 0;
};

// Copies share one immutable report; nothing in a report changes once it exists.
class FrozenDiagnosticReport {
 public:
  // Builds, checks and encodes a new report with a fresh id. FormatError when it breaks the
  // schema; DiagnosticsFailure "diagnostic_too_large" when its bytes pass 2 MiB (8,192 for a
  // simple report).
  static FrozenDiagnosticReport Create(const DiagnosticReportFields& fields,
                                       RandomSource& random = SecureRandomSource(),
                                       DiagnosticSupportCheck support = CheckDiagnosticSupport);

  // Re-reads stored bytes: at most 2 MiB (8,192 for a simple report) of well-formed UTF-8 that
  // hold one valid report in its compact encoding, exactly (member order, escapes, no
  // whitespace). FormatError otherwise.
  static FrozenDiagnosticReport FromBytes(std::span<const uint8_t> bytes,
                                          DiagnosticSupportCheck support = CheckDiagnosticSupport);

  std::span<const uint8_t> body() const { return contents_->body; }
  const Json& ToJson() const { return contents_->json; }
  const std::string& report_id() const { return contents_->report_id; }
  UtcInstant created_at() const { return contents_->created_at; }
  // Whether the user asked for this report (consent mode "manual").
  bool manual() const { return contents_->manual; }

 private:
  struct Contents {
    Json json;
    std::vector<uint8_t> body;
    std::string report_id;
    UtcInstant created_at;
    bool manual = false;
  };
  // Reads the members every holder asks for from a report that passed the schema.
  static FrozenDiagnosticReport Freeze(Json json, std::vector<uint8_t> body);

  explicit FrozenDiagnosticReport(std::shared_ptr<const Contents> contents)
      : contents_(std::move(contents)) {}

  std::shared_ptr<const Contents> contents_;
};

inline constexpr size_t kMaxFullDiagnosticReportBytes = 2097152;
inline constexpr size_t kMaxSimpleDiagnosticReportBytes = 8192;

inline constexpr char kDiagnosticTooLarge[] = "diagnostic_too_large";

}  // namespace kivovpn::app
