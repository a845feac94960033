#include "windows/runner/platform/network/testing/file_change_watch.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "windows/runner/platform/core/errno_mapping.h"
#include "windows/runner/platform/core/win32_error.h"

namespace kivovpn::platform {

std::unique_ptr<FileChangeWatch> FileChangeWatch::Create(const std::filesystem::path& folder,
                                                         uint32_t& error) {
  UniqueHandle handle(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!handle || ::inotify_add_watch(handle.Get(), folder.c_str(), IN_MODIFY | IN_CREATE) < 0) {
    error = Win32FromErrno(errno);
    return nullptr;
  }
  error = kErrorSuccess;
  return std::unique_ptr<FileChangeWatch>(new FileChangeWatch(std::move(handle)));
}

bool FileChangeWatch::Wait(std::chrono::milliseconds timeout) {
  pollfd watched{handle_.Get(), POLLIN, 0};
  if (::poll(&watched, 1, static_cast<int>(timeout.count())) <= 0) return false;
  // The events only say that something changed; the caller looks at the file itself.
  alignas(inotify_event) std::array<char, 4096> events;
  while (::read(handle_.Get(), events.data(), events.size()) > 0) {
  }
  return true;
}

}  // namespace kivovpn::platform
