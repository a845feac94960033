/*
 * Runs a callable in a TestChild that first moves itself into a named network namespace, either
 * handing back the running child or waiting for its result.
 */
#include "windows/runner/platform/fakes/namespace_child.h"

#include <fcntl.h>
#include <sched.h>

#include "windows/runner/platform/unique_handle.h"

namespace kivovpn::platform {

std::unique_ptr<TestChild> StartInNetworkNamespace(const std::string& name,
                                                   std::function<uint32_t()> body) {
  const std::string path = "/run/netns/" + name;
  return TestChild::Start([path, body = std::move(body)]() -> uint32_t {
    UniqueHandle ns(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    // The body runs only once setns has succeeded; otherwise the child's result is
    // kNamespaceEnterFailed, which a body should therefore not return itself.
    if (!ns || ::setns(ns.Get(), CLONE_NEWNET) != 0) return kNamespaceEnterFailed;
    return body();
  });
}

std::optional<uint32_t> RunInNetworkNamespace(const std::string& name,
                                              std::function<uint32_t()> body) {
  auto child = StartInNetworkNamespace(name, std::move(body));
  if (!child) return std::nullopt;
  return child->Join();
}

}  // namespace kivovpn::platform
