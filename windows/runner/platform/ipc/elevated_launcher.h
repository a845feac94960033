// The "run as administrator" start of a program: through pkexec for an ordinary user, directly
// when the caller already has the machine's full privileges.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "windows/runner/platform/core/wait_handle.h"
#include "windows/runner/platform/ipc/process.h"

namespace kivovpn::platform {

inline constexpr std::string_view kPkexecPath = "/usr/bin/pkexec";
// pkexec's exit codes when the user dismissed its prompt, and when the user is not authorized.
inline constexpr uint32_t kPkexecDismissedExit = 126;
inline constexpr uint32_t kPkexecNotAuthorizedExit = 127;

class ElevatedLauncher {
 public:
  virtual ~ElevatedLauncher() = default;

  // Starts `program` (an absolute path) with the arguments, each its own argument and never read
  // by a shell, and returns once the elevation is decided: the started process (a child of this
  // one, which may already have ended), or null with kErrorCancelled when the user dismissed the
  // prompt or `abort` (may be invalid) was signalled first (the prompt is then ended and nothing
  // starts), kErrorAccessDenied when the user is not authorized, kErrorInvalidParameter for a
  // relative path or an argument holding a null character, or the system's code.
  virtual std::unique_ptr<ProcessRef> Launch(const std::filesystem::path& program,
                                             std::span<const std::string> arguments,
                                             WaitHandle abort, uint32_t& error) = 0;
};

// How the machine's launcher gets the privileges: by the caller's account (directly as root,
// through the prompt otherwise), or always through the prompt (for tests of the prompt's side).
enum class ElevationRoute { kByAccount, kAlwaysPrompt };

// The machine's launcher: the program itself when this process runs as root, else `pkexec`
// followed by the program and its arguments. pkexec marks every inherited descriptor
// close-on-exec before it starts the program, which tells the launcher when the prompt is over.
std::unique_ptr<ElevatedLauncher> SystemElevatedLauncher(
    std::filesystem::path pkexec = std::filesystem::path(kPkexecPath),
    ElevationRoute route = ElevationRoute::kByAccount);

}  // namespace kivovpn::platform
