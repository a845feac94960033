// How long the account service asks the client to wait before trying again, from a Retry-After
// header (seconds or an HTTP date) or from the "retry_after_seconds" of its error envelope.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "app/model/models.h"

namespace kivovpn::app {

inline constexpr int64_t kMaxRetryAfterSeconds = 86400;

// A text of ASCII digits alone (blanks around them trimmed) is a count of seconds, capped at a
// day; anything else is nothing.
std::optional<int64_t> RetryAfterSecondsFromText(std::string_view text);
// A JSON value: a text as above, or a non-negative whole number (an integral float too), capped
// at a day; anything else is nothing.
std::optional<int64_t> RetryAfterSecondsFromJson(const Json& value);

// The header's value: a count of seconds, else an HTTP date, whose distance from `now` is rounded
// up to whole seconds (a past date is 0). Nothing without a header or for any other text.
std::optional<int64_t> RetryAfterFromHeader(std::optional<std::string_view> header, UtcInstant now);

}  // namespace kivovpn::app
