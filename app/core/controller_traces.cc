/*
 * Packs a step's stage, code and duration into the log's own field types, and reads details back
 * out of failures. PhaseTrace and FailureTrace write to DiagnosticLog; the lookups only return a
 * value, and the optional ones give none when the detail is absent. No state is kept between
 * calls.
 */
#include "app/core/controller_traces.h"

#include <limits>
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

std::optional<std::string> ChannelErrorCodeOf(const std::exception_ptr& failure) {
  const std::optional<ChannelError> error = FailureAs<ChannelError>(failure);
  if (!error) return std::nullopt;
  return error->code();
}

const char* ProtocolTraceArea(VpnProtocol protocol) {
  return protocol == VpnProtocol::kOpenVpn ? "openvpn" : "wireguard";
}

std::optional<uint32_t> ChannelWindowsError(const ChannelError& error) {
  const codec::TypedValueMap* details = error.details().AsMap();
  // Details that are not a map carry no named entries, so there is no number to find.
  if (details == nullptr) return std::nullopt;
  const codec::TypedValue* value = codec::Find(*details, "win32_error");
  if (value == nullptr) return std::nullopt;
  const std::optional<int64_t> number = value->AsInt64();
  // Checked before the cast, which would otherwise wrap: 4294967295 passes, while 4294967296 would
  // become 0 and -1 would become 4294967295.
  if (!number || *number < 0 || *number > std::numeric_limits<uint32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<uint32_t>(*number);
}

}  // namespace kivovpn::app
