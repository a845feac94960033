// The process at the other end of a local socket, as the kernel recorded it.
#pragma once

#include <cstdint>
#include <memory>

#include "windows/runner/platform/ipc/process.h"

namespace kivovpn::platform {

// Clock ticks since boot, the unit of a process's start time.
uint64_t BootTicks();

// The peer's process: the kernel's handle of it where it has one; otherwise the pid, accepted
// only for a process that had started by `connected_ticks` (BootTicks when the connection was
// made), so a later process with a reused pid is never taken for it. `check` applies to the
// kernel's handle (the pid is always checked).
std::unique_ptr<ProcessRef> OpenPeerProcess(
    int socket, uint32_t pid, uint64_t connected_ticks,
    ProcessRef::AliveCheck check = ProcessRef::AliveCheck::kAfterEachRead);

}  // namespace kivovpn::platform
