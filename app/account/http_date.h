// HTTP dates in the three forms HTTP/1.1 accepts: "Sun, 06 Nov 1994 08:49:37 GMT" (the preferred
// form), "Sunday, 06-Nov-94 08:49:37 GMT" (the obsolete two-digit-year form) and
// "Sun Nov  6 08:49:37 1994" (the C library's form). All of them are UTC.
#pragma once

#include <optional>
#include <string_view>

#include "app/model/models.h"

namespace kivovpn::app {

// The instant the text names, or nothing for anything else (an impossible date or time too).
// A two-digit year is placed in the century that keeps it at most 50 years after `now`.
std::optional<UtcInstant> ParseHttpDate(std::string_view text, UtcInstant now);

}  // namespace kivovpn::app
