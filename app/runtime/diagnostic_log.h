// The module's trace: one line per event (time, area, event, identifiers and numbers, never free
// text) to the live observers, a ring of recent lines and the user's diagnostic.log. DiagnosticLog
// is the process-wide facade every part of the module records through; TraceLog is the machinery
// behind it, which tests build with their own clock and folder.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace kivovpn::app {

class TraceLog;

// The optional fields of a line. Numbers outside their range and texts that are not identifiers
// never reach the line (texts become "redacted").
struct TraceFields {
  std::optional<std::string> code;
  std::optional<std::string> stage;
  std::optional<int64_t> duration_ms;
  std::optional<int64_t> windows_error;
  std::optional<int64_t> tls_error;
  std::optional<int64_t> trust_status;
  std::optional<int64_t> http_status;
  std::optional<int64_t> request_id;
  std::optional<int64_t> connection_id;
  std::optional<int64_t> attempt;
  std::optional<std::string> family;
  std::optional<std::string> error_kind;
  std::optional<std::string> reason;
  std::optional<int64_t> count;
  std::optional<int64_t> bytes;
};

// What the caller of RecordFailure adds to the fields derived from the failure.
struct FailureTraceFields {
  std::optional<std::string> stage;
  std::optional<int64_t> duration_ms;
  std::optional<int64_t> request_id;
  std::optional<int64_t> connection_id;
  std::optional<int64_t> attempt;
  std::optional<std::string> family;
};

class DiagnosticLog {
 public:
  // Never fail and never wait: the line is written to the file later, by one worker thread.
  static void Record(std::string_view area, std::string_view event, const TraceFields& fields = {});
  // `failure` may be null (traced as unexpected).
  static void RecordFailure(std::string_view area, std::exception_ptr failure,
                            std::string_view event = "failed",
                            const FailureTraceFields& fields = {});

  // The trace log behind the facade: the user's diagnostic.log with the system clock, made on
  // first use, or the one a test installed.
  static TraceLog& Instance();
};

}  // namespace kivovpn::app
