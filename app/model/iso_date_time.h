// ISO 8601 date-times as the account service writes them ("2026-12-15T13:31:28Z",
// "2026-12-15T14:31:28.123+01:00"), read into an instant in UTC.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "app/model/models.h"

namespace kivovpn::app {

// A date "YYYY-MM-DD", then "T" (or one space), "HH:MM", optional ":SS" and a fraction of any
// length (kept to the microsecond), then an optional zone: "Z", "+HH:MM", "+HHMM" or "+HH" (or
// "-"). Nothing for any other text or an impossible date or time.
std::optional<UtcInstant> ParseIsoDateTime(std::string_view text);

// The strict form only: "YYYY-MM-DDTHH:MM:SS", an optional fraction of 1 to
// `max_fraction_digits` digits, then "Z" or "+HH:MM" / "-HH:MM"; year 0000 is refused.
std::optional<UtcInstant> ParseStrictIsoDateTime(std::string_view text, size_t max_fraction_digits);

}  // namespace kivovpn::app
