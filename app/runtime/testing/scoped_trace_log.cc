/*
 * Swaps its own log in behind DiagnosticLog and reinstalls the previous one at the end, so nested
 * scopes must end in reverse order.
 */
#include "app/runtime/testing/scoped_trace_log.h"

namespace kivovpn::app {

ScopedTraceLog::ScopedTraceLog() : ScopedTraceLog(Clock::System()) {}

ScopedTraceLog::ScopedTraceLog(const Clock& clock, std::optional<std::filesystem::path> file)
    : log_(clock, std::move(file)), previous_(DiagnosticLog::Install(&log_)) {}

ScopedTraceLog::~ScopedTraceLog() { DiagnosticLog::Install(previous_); }

}  // namespace kivovpn::app
