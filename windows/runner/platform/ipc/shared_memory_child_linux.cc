#include "windows/runner/platform/ipc/shared_memory_child_linux.h"

#include <sched.h>
#include <signal.h>

#include <cerrno>
#include <cstdint>
#include <vector>

namespace kivovpn::platform {
namespace {

constexpr size_t kChildStackSize = 64 * 1024;

struct ChildStart {
  int (*body)(void*);
  void* argument;
};

int RunChild(void* raw) {
  const ChildStart& start = *static_cast<const ChildStart*>(raw);
  // A handler of the caller's would run on the caller's memory: none may run here.
  for (int signal = 1; signal < NSIG; ++signal) {
    struct sigaction current {};
    if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler != SIG_DFL &&
        current.sa_handler != SIG_IGN) {
      ::signal(signal, SIG_DFL);
    }
  }
  return start.body(start.argument);
}

}  // namespace

pid_t StartChildSharingMemory(int (*body)(void*), void* argument, int& error) {
  std::vector<uint8_t> stack(kChildStackSize);
  ChildStart start{body, argument};
  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &before);
  // The calling thread is held until the child's exec or end, so `stack` and `start` outlive
  // their use.
  const pid_t child = ::clone(&RunChild, stack.data() + stack.size(),
                              CLONE_VM | CLONE_VFORK | SIGCHLD, &start);
  error = child < 0 ? errno : 0;
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return child;
}

}  // namespace kivovpn::platform
