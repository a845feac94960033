// Runs a test's function on a thread of this process that entered a named network namespace, so
// sockets, netlink reads and notifications it makes belong to that namespace (no fork needed).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace kivovpn::platform {

// A result a test keeps when its body could not run because the namespace was not entered.
inline constexpr uint32_t kNamespaceEnterFailed = 0xFFFFFFF0;

// Waits for the body; false (and the body not run) when the namespace could not be entered.
bool RunInNamespaceThread(const std::string& name, const std::function<void()>& body);
// The body's value, or kNamespaceEnterFailed when the namespace could not be entered.
uint32_t ResultInNamespaceThread(const std::string& name, const std::function<uint32_t()>& body);

}  // namespace kivovpn::platform
