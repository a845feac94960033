// Who may open a broker's pipe: only the account its one client runs as (the socket is owned by
// that account and closed to everyone else); the broker then checks the peer itself.
#pragma once

#include "windows/runner/platform/ipc/pipe.h"
#include "windows/runner/platform/ipc/process.h"

namespace kivovpn::host {

// The security for the client's account, read from the held client process; false when the
// account cannot be read (the process ended or is unreadable).
bool BuildPipeSecurity(platform::PipeSecurity& security, const platform::ProcessRef& client);

}  // namespace kivovpn::host
