// What a serving mode reads of a client process it holds: the program file it runs and the
// account it runs as, each read by the platform only while the held process is the one read.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "windows/runner/platform/ipc/process.h"
#include "windows/runner/platform/security/caller_token.h"

namespace kivovpn::host {

// The full path of the process's program with the device and inode of the file it runs; empty
// when it cannot be read, is platform::kModulePathCapacity characters or longer, or the process
// ended meanwhile.
std::optional<platform::ProcessRef::Image> GetProcessImage(const platform::ProcessRef& process);

// The process's effective account (uid, gid, the account's groups); empty when it cannot be read
// or the process ended meanwhile.
std::optional<platform::CallerToken> GetProcessCallerToken(const platform::ProcessRef& process);

}  // namespace kivovpn::host
