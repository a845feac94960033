// The code a diagnostic report carries for a failure code: the report speaks only the known
// diagnostic codes, so everything else is folded into them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kivovpn::app {

// Two codes are renamed to the ones reports know; any other known code stays, and an unknown
// code or none becomes "unknown_error".
std::string DiagnosticCode(std::optional<std::string_view> code);

}  // namespace kivovpn::app
