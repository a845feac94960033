// Starts the programs the desktop client opens (the browser for a URL) outside the client's
// program group, so that they never share the permit the packet filter gives the client.
//
// A child inherits its parent's cgroup, and the client cannot move a child out of the root-owned
// group it sits in. So the client forks this launcher first thing, before any thread and before
// it ever talks to the service: the launcher stays in the account's own cgroup, and the service
// later moves the client's pid alone (never its children) into the group. The client then hands
// each program to the launcher over their private socket pair; the launcher starts it as its own
// child and answers with the pid. The launcher ends when the client's end of the pair closes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "windows/runner/platform/core/unique_handle.h"

namespace kivovpn::platform {

// A request: the program (found on PATH when it has no '/') and its arguments, 1 to 64 strings
// of at most 32768 bytes each (room for the longest address the URL launcher opens, fully
// encoded), none with a null byte, the whole request at most 65536 bytes; as bytes, a count and
// each string's length (32-bit little-endian) before it.
inline constexpr size_t kMaxLaunchArguments = 64;
inline constexpr size_t kMaxLaunchArgumentSize = 32768;
std::vector<uint8_t> EncodeLaunchRequest(const std::vector<std::string>& argv);
std::optional<std::vector<std::string>> ParseLaunchRequest(std::span<const uint8_t> bytes);

class ProgramLauncher {
 public:
  // Forks the launcher; call while the process still has one thread.
  static std::unique_ptr<ProgramLauncher> Start(uint32_t& error);
  // Closes the client's end: the launcher ends (the programs it started go on).
  ~ProgramLauncher();
  ProgramLauncher(const ProgramLauncher&) = delete;
  ProgramLauncher& operator=(const ProgramLauncher&) = delete;

  uint32_t Pid() const { return pid_; }
  // Starts the program from the launcher; the started process's pid in `pid`, or the Win32 code
  // of why it could not be started.
  uint32_t Launch(const std::vector<std::string>& argv, uint32_t& pid);

 private:
  ProgramLauncher(uint32_t pid, UniqueHandle socket) : pid_(pid), socket_(std::move(socket)) {}

  uint32_t pid_;
  UniqueHandle socket_;
};

}  // namespace kivovpn::platform
