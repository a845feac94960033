// The shape of one line of "native_diagnostic.log": the UTC time, " area=", " event=", an optional
// " code=", further fields, CR LF. Other writers of the log build their lines with these helpers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "windows/runner/common/native_diagnostics/utc_clock.h"

namespace kivovpn::native_diagnostics {

// The longest field that the log's standard lines carry.
inline constexpr size_t kMaxNativeLogFieldLength = 80;

// True for 1 to 80 characters of A-Z, a-z, 0-9, '.', '_' and '-'; the log has no quoting, so
// only such values can never split or forge a line or a field.
bool IsNativeLogField(std::string_view value);

// The time as "YYYY-MM-DDThh:mm:ss.mmmZ" (24 characters for the years 0 to 9999).
std::string FormatNativeLogTime(UtcTime time);

// The whole standard line with its CR LF: time, area, event, and the code only when non-empty.
// Empty when the area, the event or a non-empty code is not a valid field.
std::string FormatNativeLogLine(UtcTime time, std::string_view area, std::string_view event,
                                std::string_view code);

// Appends " key=value": the fields the snapshot lines carry after their head. The values are the
// writers' own fixed words and numbers, never outside text.
void AppendNativeLogField(std::string& line, std::string_view key, std::string_view value);
void AppendNativeLogField(std::string& line, std::string_view key, uint64_t value);

}  // namespace kivovpn::native_diagnostics
