#include "windows/runner/platform/network/testing/namespace_thread.h"

#include <fcntl.h>
#include <sched.h>

#include <thread>

#include "windows/runner/platform/core/unique_handle.h"

namespace kivovpn::platform {

bool RunInNamespaceThread(const std::string& name, const std::function<void()>& body) {
  bool entered = false;
  // setns changes only the calling thread, which ends with the body: the namespace goes with it.
  std::thread thread([&] {
    UniqueHandle ns(::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC));
    if (!ns || ::setns(ns.Get(), CLONE_NEWNET) != 0) return;
    entered = true;
    body();
  });
  thread.join();
  return entered;
}

uint32_t ResultInNamespaceThread(const std::string& name, const std::function<uint32_t()>& body) {
  uint32_t result = kNamespaceEnterFailed;
  RunInNamespaceThread(name, [&] { result = body(); });
  return result;
}

}  // namespace kivovpn::platform
