// A child process that shares the caller's memory until it executes a program, as a start of
// another program needs: no copy of the caller's page tables, which for a large multithreaded
// program costs more than the exec itself.
#pragma once

#include <sys/types.h>

namespace kivovpn::platform {

// Runs `body(argument)` in a new child (its parent this process, its end reported by SIGCHLD)
// on a stack of its own, and returns once the child has executed a program or ended; -1 with
// `error` (an errno value) when it could not be made. The body starts with every signal blocked
// and the handlers this process installed back at their defaults (ignored signals stay ignored,
// as an exec keeps them). It must only call the kernel (no allocation, no lock: this process's
// other threads run on beside it) and end in an exec or _exit.
pid_t StartChildSharingMemory(int (*body)(void*), void* argument, int& error);

}  // namespace kivovpn::platform
