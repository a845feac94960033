/*
 * Finds the process behind a local socket, preferring the pidfd the kernel hands out for the peer
 * and falling back to opening the pid and checking its start time against the connection's.
 */
#include "windows/runner/platform/ipc/socket_peer_linux.h"

#include <sys/socket.h>
#include <unistd.h>

#include <ctime>

#include "windows/runner/platform/core/win32_error.h"

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace kivovpn::platform {

uint64_t BootTicks() {
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  const auto hz = static_cast<uint64_t>(::sysconf(_SC_CLK_TCK));
  // Seconds and nanoseconds are scaled apart and rounded down: at 100 ticks a second, 12.345 s
  // gives 1200 + 34 = 1234.
  return static_cast<uint64_t>(now.tv_sec) * hz +
         static_cast<uint64_t>(now.tv_nsec) * hz / 1'000'000'000u;
}

std::unique_ptr<ProcessRef> OpenPeerProcess(int socket, uint32_t pid, uint64_t connected_ticks,
                                            ProcessRef::AliveCheck check) {
  uint32_t error = kErrorSuccess;
  int handle = -1;
  socklen_t size = sizeof handle;
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERPIDFD, &handle, &size) == 0 && handle >= 0) {
    return ProcessRef::Adopt(UniqueHandle(handle), pid, error, check);
  }
  auto process = ProcessRef::Open(pid, error);
  // A start in the same tick as the connection still passes.
  if (process && process->Identity().start_time > connected_ticks) return nullptr;
  return process;
}

}  // namespace kivovpn::platform
