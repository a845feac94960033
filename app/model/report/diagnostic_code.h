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

// The cause of a failure on this computer as the local texts and records name it: none stays
// none, a code the trace or the reports know stays itself (the desktop client's own runtime
// codes included, which the texts tell apart), anything else is "unknown_error".
std::optional<std::string> LocalDiagnosticCode(std::optional<std::string_view> code);

}  // namespace kivovpn::app
