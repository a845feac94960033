// Runs a test's function on a thread of this process that entered a named network namespace, so
// sockets, netlink reads and notifications it makes belong to that namespace (no fork needed).
#pragma once

#include <functional>
#include <string>

namespace kivovpn::platform {

// Waits for the body; false (and the body not run) when the namespace could not be entered.
bool RunInNamespaceThread(const std::string& name, const std::function<void()>& body);

}  // namespace kivovpn::platform
