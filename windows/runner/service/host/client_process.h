// What a serving mode reads of a client process it holds: the account it runs as, read by the
// platform only while the held process is the one read.
#pragma once

#include <optional>
#include <string_view>

#include "windows/runner/platform/ipc/process.h"
#include "windows/runner/platform/security/caller_token.h"

namespace kivovpn::host {

// The process's effective account (uid, gid, the account's groups); empty when it cannot be read
// or the process ended meanwhile.
std::optional<platform::CallerToken> GetProcessCallerToken(const platform::ProcessRef& process);

}  // namespace kivovpn::host
