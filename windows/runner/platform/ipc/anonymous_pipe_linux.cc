/*
 * Wraps pipe2, FIONREAD and read, returning the mapped errno as the result and the data through
 * reference parameters.
 */
#include "windows/runner/platform/ipc/anonymous_pipe.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

#include "windows/runner/platform/core/errno_mapping.h"
#include "windows/runner/platform/core/win32_error.h"

namespace kivovpn::platform {

uint32_t CreateAnonymousPipe(UniqueHandle& read_end, UniqueHandle& write_end) {
  int ends[2] = {-1, -1};
  if (::pipe2(ends, O_CLOEXEC) != 0) return Win32FromErrno(errno);
  read_end.Reset(ends[0]);
  write_end.Reset(ends[1]);
  return kErrorSuccess;
}

// On failure `waiting` keeps its old value, unlike `got` in ReadPipe, which is cleared first.
uint32_t PeekPipe(const UniqueHandle& read_end, size_t& waiting) {
  int count = 0;
  if (::ioctl(read_end.Get(), FIONREAD, &count) != 0) return Win32FromErrno(errno);
  waiting = count > 0 ? static_cast<size_t>(count) : 0;
  return kErrorSuccess;
}

// Blocks while the pipe is empty and a write end is still open, so a caller that must not wait
// asks PeekPipe first.
uint32_t ReadPipe(const UniqueHandle& read_end, std::span<uint8_t> out, size_t& got) {
  got = 0;
  for (;;) {
    const ssize_t n = ::read(read_end.Get(), out.data(), out.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Win32FromErrno(errno);
    got = static_cast<size_t>(n);
    return kErrorSuccess;
  }
}

}  // namespace kivovpn::platform
