// The module's trace: one line per event (time, area, event, identifiers and numbers, never free
// text) to the live observers, a ring of recent lines and the user's diagnostic.log. DiagnosticLog
// is the process-wide facade every part of the module records through; TraceLog is the machinery
// behind it, which tests build with their own clock and folder.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivovpn::app {

class TraceLog;

// A live observer gets every recorded event as sanitised: area, event and the code when given.
// It runs on the recording thread, before the line is built; a throwing observer misses that
// event only.
using TraceObserver = std::function<void(std::string_view area, std::string_view event,
                                         std::optional<std::string_view> code)>;

// The optional fields of a line. Numbers outside their range and texts that are not identifiers
// never reach the line (texts become "redacted"). Every field has its default, so callers name
// only theirs: {.stage = "initialize"}.
struct TraceFields {
  std::optional<std::string> code = std::nullopt;
  std::optional<std::string> stage = std::nullopt;
  std::optional<int64_t> duration_ms = std::nullopt;
  std::optional<int64_t> windows_error = std::nullopt;
  std::optional<int64_t> tls_error = std::nullopt;
  std::optional<int64_t> trust_status = std::nullopt;
  std::optional<int64_t> http_status = std::nullopt;
  std::optional<int64_t> request_id = std::nullopt;
  std::optional<int64_t> connection_id = std::nullopt;
  std::optional<int64_t> attempt = std::nullopt;
  std::optional<std::string> family = std::nullopt;
  std::optional<std::string> error_kind = std::nullopt;
  std::optional<std::string> reason = std::nullopt;
  std::optional<int64_t> count = std::nullopt;
  std::optional<int64_t> bytes = std::nullopt;
};

// What the caller of RecordFailure adds to the fields derived from the failure.
struct FailureTraceFields {
  std::optional<std::string> stage = std::nullopt;
  std::optional<int64_t> duration_ms = std::nullopt;
  std::optional<int64_t> request_id = std::nullopt;
  std::optional<int64_t> connection_id = std::nullopt;
  std::optional<int64_t> attempt = std::nullopt;
  std::optional<std::string> family = std::nullopt;
};

class DiagnosticLog {
 public:
  // Never fail and never wait: the line is written to the file later, by one worker thread.
  static void Record(std::string_view area, std::string_view event, const TraceFields& fields = {});
  // `failure` may be null (traced as unexpected).
  static void RecordFailure(std::string_view area, std::exception_ptr failure,
                            std::string_view event = "failed",
                            const FailureTraceFields& fields = {});

  // Registering the same observer (the same pointer) twice keeps one registration; the returned
  // function unregisters it.
  static std::function<void()> Observe(std::shared_ptr<const TraceObserver> observer);
  static std::function<void()> Observe(TraceObserver observer);
  // The last recorded lines (at most 1,024), oldest first.
  static std::vector<std::string> RecentLines();
  // The path of diagnostic.log, or none when there is no user folder to write to.
  static std::optional<std::filesystem::path> FilePath();
  // The cause of a TLS failure named by its message and its OS error's message (empty when
  // none): "certificate_issuer_missing", "protocol_rejected" and the like, or none.
  static std::optional<std::string> TlsFailureReason(std::string_view message,
                                                     std::string_view os_error_message);

  // The trace log behind the facade: the user's diagnostic.log with the system clock, made on
  // first use, or the one a test installed.
  static TraceLog& Instance();

 private:
  friend class ScopedTraceLog;
  // Puts `log` (null: the process's own) behind the facade and returns what was there.
  static TraceLog* Install(TraceLog* log);
};

}  // namespace kivovpn::app
