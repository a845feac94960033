// The programs of one installation, told by their place beside the running executable: whether a
// process runs one of them, and whether the build is an unsigned one.
#pragma once

#include <string_view>

#include "windows/runner/platform/core/system_paths.h"
#include "windows/runner/platform/ipc/process.h"

namespace kivovpn::runtime {

// The process's program is exactly the file `file_name` beside the running executable (paths are
// compared as they are, letter case included).
bool IsSiblingProgram(const platform::ProcessRef& process, std::string_view file_name);

// The desktop client and the service program beside this executable both exist and both carry
// no signature at all: the build that may elevate its service program directly.
bool BothProgramsUnsigned(const platform::SystemPaths& paths);

}  // namespace kivovpn::runtime
