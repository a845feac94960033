// The session a process runs in, what the process's terminal-services session is on Windows: here
// the audit session id the kernel gives each login.
#pragma once

#include <cstdint>

namespace kivovpn::platform {

// The audit session id of process `pid`; 0 when the process belongs to no login session (the
// kernel's unset value, or a kernel without audit sessions), as services are in session 0.
// kErrorInvalidParameter when no such process exists. Read by pid: callers that hold the process
// check afterwards that it still runs, so the answer belongs to the process they hold.
uint32_t GetProcessSessionId(uint32_t pid, uint32_t& session_id);

}  // namespace kivovpn::platform
