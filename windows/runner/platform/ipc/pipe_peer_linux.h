// How either end of a pipe names the process at the other end: the kernel's record of it on the
// socket, held as a process reference rather than a bare pid.
#pragma once

#include <cstdint>
#include <memory>

#include "windows/runner/platform/ipc/process.h"

namespace kivovpn::platform {

// Clock ticks since boot, the unit of a process's start time.
uint64_t BootTicks();

// The peer's process: the kernel's handle of it where it has one; otherwise the pid, accepted
// only for a process that had started by `not_after_ticks`.
std::unique_ptr<ProcessRef> OpenPeerProcess(int socket, uint32_t pid, uint64_t not_after_ticks);

}  // namespace kivovpn::platform
