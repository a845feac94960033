#include "app/core/controller_traces.h"

#include <utility>

#include "app/runtime/diagnostic_log.h"

namespace kivovpn::app {

void PhaseTrace(std::string_view area, std::string stage, std::string_view event,
                std::optional<std::string> code, std::optional<int64_t> duration_ms) {
  TraceFields fields;
  fields.code = std::move(code);
  fields.stage = std::move(stage);
  fields.duration_ms = duration_ms;
  DiagnosticLog::Record(area, event, fields);
}

void FailureTrace(std::string_view area, std::string stage, std::exception_ptr error,
                  std::optional<int64_t> duration_ms, std::string_view event) {
  FailureTraceFields fields;
  fields.stage = std::move(stage);
  fields.duration_ms = duration_ms;
  DiagnosticLog::RecordFailure(area, std::move(error), event, fields);
}

}  // namespace kivovpn::app
