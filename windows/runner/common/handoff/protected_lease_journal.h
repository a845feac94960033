// Whether a process the lease names still runs: the same pid, session and creation time, looked at
// through a held process handle with a zero-time test, never by a bare pid.
#pragma once

#include <cstdint>

#include "windows/runner/common/handoff/portable_service_lease.h"
#include "windows/runner/platform/ipc/process.h"

namespace kivovpn_handoff {

enum class ProcessCheck : uint32_t {
  kEnded = 0,    // it has ended, or its id now belongs to another process
  kRunning = 1,  // the same process still runs
  kError = 2,    // it could not be told (the out code says why)
};

class ProtectedLeaseJournal {
 public:
  // 13 for an identity with a zero id or creation time.
  static ProcessCheck CheckProcess(const ProcessIdentity& identity, uint32_t* code);
};

// The lease identity of a held process: its pid, its start time and its session.
uint32_t ReadProcessIdentity(const kivovpn::platform::ProcessRef& process,
                             ProcessIdentity& identity);

}  // namespace kivovpn_handoff
