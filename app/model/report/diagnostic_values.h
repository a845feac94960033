// The two value forms every diagnostic report and receipt uses: the report id (a lower-case
// version-4-shaped UUID text, never all zeros) and the time (strict ISO 8601, within 2000-2100).
#pragma once

#include <optional>
#include <string_view>

#include "app/model/models.h"

namespace kivovpn::app {

// 8-4-4-4-12 lower-case hexadecimal digits, not all of them zero.
bool IsDiagnosticId(std::string_view text);

// "YYYY-MM-DDTHH:MM:SS", optional fraction (digits after the sixth ignored), "Z" or "+HH:MM";
// a real calendar date whose instant in UTC lies in the years 2000 to 2100.
std::optional<UtcInstant> ParseDiagnosticTime(std::string_view text);

}  // namespace kivovpn::app
