/*
 * Runs a callback on a thread of its own whenever a socket is readable or has an error pending.
 * The thread polls that socket together with an eventfd, which the destructor writes to end the
 * loop before joining.
 */
#include "windows/runner/platform/network/listener_thread_linux.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "windows/runner/platform/core/errno_mapping.h"
#include "windows/runner/platform/core/win32_error.h"

namespace kivovpn::platform {

std::unique_ptr<ListenerThread> ListenerThread::Start(int socket, std::function<void()> receive,
                                                      uint32_t& error) {
  std::unique_ptr<ListenerThread> listener(new ListenerThread());
  listener->socket_ = socket;
  listener->receive_ = std::move(receive);
  listener->stop_.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!listener->stop_) {
    error = Win32FromErrno(errno);
    return nullptr;
  }
  // The thread keeps a plain pointer, which stays valid because the object is on the heap and its
  // destructor joins the thread.
  ListenerThread* running = listener.get();
  try {
    listener->thread_ = std::thread([running] { running->Run(); });
  } catch (const std::system_error&) {
    error = kErrorNotEnoughMemory;
    return nullptr;
  }
  error = kErrorSuccess;
  return listener;
}

ListenerThread::~ListenerThread() {
  // No thread exists when Start failed part way, so there is nothing to wake or join.
  if (!thread_.joinable()) return;
  // A single write to a fresh counter cannot fail; it wakes the thread's poll.
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(stop_.Get(), &one, sizeof(one));
  thread_.join();
}

void ListenerThread::Run() {
  pollfd fds[2] = {{socket_, POLLIN, 0}, {stop_.Get(), POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before the socket, so a stop request wins over data that is still waiting.
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & (POLLIN | POLLERR)) == 0) return;  // the socket is gone
    receive_();
  }
}

}  // namespace kivovpn::platform
