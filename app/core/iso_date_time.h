// ISO 8601 date-times as the account service writes them ("2026-12-15T13:31:28Z",
// "2026-12-15T14:31:28.123+01:00"), read into an instant in UTC.
#pragma once

#include <optional>
#include <string_view>

#include "app/core/models.h"

namespace kivovpn::app {

// A date "YYYY-MM-DD", then "T" (or one space), "HH:MM", optional ":SS" and a fraction of any
// length (kept to the microsecond), then an optional zone: "Z", "+HH:MM", "+HHMM" or "+HH" (or
// "-"). Nothing for any other text or an impossible date or time.
std::optional<UtcInstant> ParseIsoDateTime(std::string_view text);

}  // namespace kivovpn::app
