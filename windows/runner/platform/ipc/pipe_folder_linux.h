// What the two ends of a pipe share: the name rules, the trusted folder that holds the sockets and
// locks, the paths through held descriptors, and the server's one-byte answer to a new client.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "windows/runner/platform/core/system_paths.h"
#include "windows/runner/platform/core/unique_handle.h"
#include "windows/runner/platform/ipc/pipe.h"

namespace kivovpn::platform {

// The first byte a client reads: taken as the pipe's client, refused because it is busy, or
// refused because its account is not let in.
inline constexpr uint8_t kPipeAnswerConnected = 'C';
inline constexpr uint8_t kPipeAnswerBusy = 'B';
inline constexpr uint8_t kPipeAnswerDenied = 'D';

// The socket's file name for `\\.\pipe\<name>`; empty for a malformed name. Names ending in the
// suffixes of the folder's other files are refused, so that no pipe can collide with them.
std::optional<std::string> PipeFileName(std::string_view pipe_name);
// The lock file that makes the server of a name the only one.
std::string PipeLockFileName(const std::string& file_name);
// A fresh name to bind a socket under before it gets its final name; empty when the random
// generator fails.
std::optional<std::string> PipeBindFileName();

// Opens the folder of the scope's pipes for its server, or for whoever removes an abandoned name.
// The machine's folder must be a folder (not a symlink) owned by root and writable by root only
// (created 0755 when `create` is set); anything else is kErrorAccessDenied. A user pipe lives in
// the calling account's own runtime folder (OpenSessionFolder), which only that account can use.
UniqueHandle OpenPipeFolder(const SystemPaths& paths, PipeScope scope, bool create,
                            uint32_t& error);

// Opens the runtime folder of the account `owner` for a client of a user pipe served there, and
// checks it before anything in it is touched: a symlink, anything but a folder, a folder of
// another owner or one that group or others may write is kErrorAccessDenied. Only that account
// (and root) can then have put a socket in it.
UniqueHandle OpenUserPipeFolderOf(const SystemPaths& paths, uint32_t owner, uint32_t& error);

// A path through a held descriptor (and a name below it), short whatever the real path's length.
std::string DescriptorPath(int descriptor, std::string_view child = {});

// Connects a non-blocking stream socket to the socket file `name` in the held folder. The socket
// file is reached through a descriptor of its own: its real path may be longer than a socket
// address can hold, and a symlink in its place is not followed. Empty with kErrorFileNotFound
// when no socket file is at the name; when the connect itself fails, empty with the connect's
// errno in `connect_errno` (else 0) and its code in `error`.
UniqueHandle ConnectSocketBelow(int folder, const std::string& name, uint32_t& error,
                                int& connect_errno);

}  // namespace kivovpn::platform
