/*
 * Owns one inotify queue and turns its raw records into FolderNotice values. Add registers paths,
 * Wait blocks until the queue is readable without consuming anything, and Drain then empties it. A
 * caller that waits again without draining returns at once, because the old notices are still
 * pending.
 */
#include "windows/runner/platform/core/folder_watch.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "windows/runner/platform/core/errno_mapping.h"
#include "windows/runner/platform/core/wait_handle.h"
#include "windows/runner/platform/core/win32_error.h"

namespace kivovpn::platform {

std::unique_ptr<FolderWatch> FolderWatch::Create(uint32_t& error) {
  // Drain relies on the non-blocking flag: it reads until the queue reports EAGAIN, and would
  // otherwise hang on an empty queue.
  UniqueHandle queue(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!queue) {
    error = Win32FromErrno(errno);
    return nullptr;
  }
  error = kErrorSuccess;
  return std::unique_ptr<FolderWatch>(new FolderWatch(std::move(queue)));
}

// Adding a file that is already watched returns the same id, and the new event bits replace the
// old ones unless the flags ask to merge them.
int FolderWatch::Add(const std::filesystem::path& path, uint32_t events, uint32_t& error) {
  const int watch = ::inotify_add_watch(queue_.Get(), path.c_str(), events);
  error = watch < 0 ? Win32FromErrno(errno) : kErrorSuccess;
  return watch;
}

uint32_t FolderWatch::Wait(uint64_t milliseconds) const {
  pollfd queue{queue_.Get(), POLLIN, 0};
  const int timeout =
      milliseconds == kInfinite ? -1 : static_cast<int>(std::min<uint64_t>(milliseconds, INT_MAX));
  const int ready = ::poll(&queue, 1, timeout);
  if (ready < 0) return Win32FromErrno(errno);
  return ready == 0 ? kErrorTimeout : kErrorSuccess;
}

uint32_t FolderWatch::Drain(const std::function<void(const FolderNotice&)>& each) const {
  // Room for many notices a read; one always fits, whatever its name.
  alignas(inotify_event) char buffer[4096];
  // The largest record takes 16 + 255 + 1 = 272 bytes; a read into less room than the next record
  // needs fails.
  static_assert(sizeof buffer >= sizeof(inotify_event) + NAME_MAX + 1);
  while (true) {
    const ssize_t got = ::read(queue_.Get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errno == EAGAIN ? kErrorSuccess : Win32FromErrno(errno);
    if (got == 0) return kErrorInvalidData;
    for (size_t at = 0; at + sizeof(inotify_event) <= static_cast<size_t>(got);) {
      inotify_event event;
      std::memcpy(&event, buffer + at, sizeof event);
      const char* name = buffer + at + sizeof event;
      const size_t room = std::min<size_t>(event.len, static_cast<size_t>(got) - at - sizeof event);
      // The kernel pads names with null characters, so the view stops at the first one. It points
      // into `buffer` and is valid only during the call; a callback that keeps the name must copy
      // it.
      each(FolderNotice{event.wd, event.mask, std::string_view(name, ::strnlen(name, room))});
      at += sizeof event + event.len;
    }
  }
}

}  // namespace kivovpn::platform
