// Test support: a trace log of the test's own (its clock, its file or none) put behind
// DiagnosticLog for the scope's length, so nothing a test records reaches a real user's folder.
#pragma once

#include <filesystem>
#include <optional>

#include "app/runtime/clock.h"
#include "app/runtime/diagnostic_log.h"
#include "app/runtime/trace_log.h"

namespace kivovpn::app {

class ScopedTraceLog {
 public:
  // Observers and the ring only, on the system clock.
  ScopedTraceLog();
  explicit ScopedTraceLog(const Clock& clock,
                          std::optional<std::filesystem::path> file = std::nullopt);
  ~ScopedTraceLog();
  ScopedTraceLog(const ScopedTraceLog&) = delete;
  ScopedTraceLog& operator=(const ScopedTraceLog&) = delete;

  TraceLog& log() { return log_; }

 private:
  TraceLog log_;
  TraceLog* previous_;
};

}  // namespace kivovpn::app
