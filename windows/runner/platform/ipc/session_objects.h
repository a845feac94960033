// Objects of the user's login session, what "Local\" names are on Windows: the user's runtime
// folder that only the user can use, exclusive locks and local sockets named in it, and the
// process at the other end of such a socket.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "windows/runner/platform/core/system_paths.h"
#include "windows/runner/platform/core/unique_handle.h"
#include "windows/runner/platform/ipc/process.h"

namespace kivovpn::platform {

// Opens the user's session folder: under the machine root $XDG_RUNTIME_DIR when it names an
// absolute path, else paths.SessionRun(uid), made 0700 when it is missing and its parent exists.
// kErrorAccessDenied for a symlink, anything but a folder, or a folder not owned by the caller or
// open to group or others: a name in it must be reachable by this user alone.
uint32_t OpenSessionFolder(const SystemPaths& paths, UniqueHandle& folder);

// Takes the exclusive lock `name` in the folder without waiting (the file is made 0600 when
// missing): kErrorAlreadyExists while another holder has it, kErrorInvalidName for a name that is
// no single file name. The lock goes with the handle, and with its process.
uint32_t TakeSessionLock(const UniqueHandle& folder, std::string_view name, UniqueHandle& lock);

// Listens on the local socket `name` in the folder, made 0600 before anyone can connect. A socket
// already at the name is replaced, so call it only while holding the lock that makes the caller
// the name's one server. The listener is non-blocking.
uint32_t ListenSessionSocket(const UniqueHandle& folder, std::string_view name,
                             UniqueHandle& listener);

// Takes one waiting client without waiting: kErrorNoMoreItems when none waits.
uint32_t AcceptSessionSocket(const UniqueHandle& listener, UniqueHandle& client);

// Connects to the socket `name` in the folder (a symlink there is not followed):
// kErrorFileNotFound when nothing listens at the name. The socket is non-blocking.
uint32_t ConnectSessionSocket(const UniqueHandle& folder, std::string_view name,
                              UniqueHandle& socket);

// The process at the other end of a connected local socket (for a client, the process that
// listens), held; empty when it cannot be had or has ended.
std::unique_ptr<ProcessRef> OpenSocketPeer(const UniqueHandle& socket);

}  // namespace kivovpn::platform
