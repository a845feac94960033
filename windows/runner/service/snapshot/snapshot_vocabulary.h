// The fixed words a diagnostics snapshot reply may carry: free texts from the tunnel modules and
// the driver are reduced to these, so the reply never passes on a text it does not know.
#pragma once

#include <optional>
#include <string_view>

#include "windows/runner/common/diagnostic_words/check_result.h"

namespace kivovpn::snapshot {

// "not_requested", "pending", "completed" or "failed"; anything else "unknown".
std::string_view CanonicalCleanupState(std::string_view state);

// One of the connection attempt's phases; anything else "unknown".
std::string_view CanonicalAttemptPhase(std::string_view phase);

// An OpenVPN status code as the reply names it: none for "no error" (empty, "none", and the two
// progress codes), the code itself when it is a known failure, else "unknown_error".
std::optional<std::string_view> CanonicalOpenVpnError(std::string_view code);

// 1 to 4 groups of 1 to 5 decimal digits separated by single dots.
bool IsDriverVersionText(std::string_view text);

using network::CheckResultWord;

}  // namespace kivovpn::snapshot
