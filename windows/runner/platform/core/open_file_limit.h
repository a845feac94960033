// The process's own limit on open files: a program that holds many verified files open at once
// (every runtime file it checked stays held) lifts the default soft limit at start.
#pragma once

#include <cstdint>

namespace kivovpn::platform {

// Raises the soft limit on open descriptors to the hard limit the process was given. 0, or the
// Win32 code of the failure (the limit is then unchanged).
uint32_t RaiseOpenFileLimit();

}  // namespace kivovpn::platform
