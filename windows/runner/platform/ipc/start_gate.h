// The gate of a program started to wait: its starter hands it one end of a pipe, named by an
// environment entry, and writes one byte when it may run. A check of the program's image before
// that sees the real program, since the wait comes after its start.
#pragma once

#include <string_view>

namespace kivovpn::platform {

inline constexpr std::string_view kStartGateVariable = "KIVOVPN_START_GATE";

// Waits at the gate, if the program was given one, and closes it: true when it may run (a byte
// came, or there is no gate), false when the starter let go without one (end of file) or the gate
// is unusable.
bool PassStartGate();

}  // namespace kivovpn::platform
