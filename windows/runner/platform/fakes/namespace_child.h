// Runs a test's function in a child process inside a named network namespace, so the code under
// test (the packet filter, sockets) meets that namespace's network and nothing else.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "windows/runner/platform/fakes/test_child.h"

namespace kivovpn::platform {

// The value a child reports when it could not enter the namespace.
inline constexpr uint32_t kNamespaceEnterFailed = 0xFFFFFFF0;

// Forks; the child enters the namespace (made by `ip netns add`) and runs the body.
std::unique_ptr<TestChild> StartInNetworkNamespace(const std::string& name,
                                                   std::function<uint32_t()> body);
// Start and Join: the body's value, empty when the child died without one.
std::optional<uint32_t> RunInNetworkNamespace(const std::string& name,
                                              std::function<uint32_t()> body);

}  // namespace kivovpn::platform
