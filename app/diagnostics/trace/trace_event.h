// One trace line read back without trusting it: only lines whose every field is a whitelisted
// identifier or a number in its range pass, rewritten as a small object in a fixed member order.
#pragma once

#include <optional>
#include <string_view>

#include "app/model/models.h"

namespace kivovpn::app {

// A line of diagnostic.log or of the in-memory ring ("<time> area=... event=... ..."), as a trace
// event; none when any part of it is not the module's own.
std::optional<Json> ParseTraceLine(std::string_view line);

// The object as a trace event: "timestamp" (normalised to three or six fraction digits) then the
// present members in their fixed order; none when a member is unknown, out of its set or range,
// when "area" or "event" is missing, or when the time is not a real UTC time of 2000 to 2099.
std::optional<Json> SanitizeTraceEvent(const Json& event);

}  // namespace kivovpn::app
