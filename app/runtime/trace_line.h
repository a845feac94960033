// One line of the trace: the UTC time, the sanitised area and event, then the optional fields in
// their fixed order. Identifiers outside the safe pattern become "redacted" and numbers outside
// their range are left out, so a line is always pure ASCII with no free text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "app/runtime/diagnostic_log.h"

namespace kivovpn::app {

// The text itself when it matches ^[a-z0-9_.-]{1,80}$, else "redacted".
std::string_view SanitizeTraceIdentifier(std::string_view text);

// "2026-03-04T08:15:02.417Z", or with six fraction digits when the microseconds are not zero.
std::string FormatTraceTime(int64_t utc_microseconds);

// The whole line, without its line end.
std::string FormatTraceLine(int64_t utc_microseconds, std::string_view area, std::string_view event,
                            const TraceFields& fields);

}  // namespace kivovpn::app
