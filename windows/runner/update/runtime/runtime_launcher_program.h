// The entry of kivovpn-runtime: the machine check, the choice of mode from the command line and
// the program's exit code. The modes themselves sit behind RuntimeLauncherModes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "windows/runner/platform/core/machine.h"

namespace kivovpn::runtime_launcher {

inline constexpr std::string_view kRecoverNetworkSwitch = "--kivovpn-recover-network";
inline constexpr std::string_view kPrepareRuntimeSwitch = "--prepare-runtime";
inline constexpr size_t kMaxTokenUnits = 32;

class RuntimeLauncherModes {
 public:
  virtual ~RuntimeLauncherModes() = default;
  // Removes the product's leftover filtering objects when nothing of it is live.
  virtual uint32_t RecoverNetwork() = 0;
  // Stages the runtime and serves the desktop client `client_pid` with a portable broker.
  virtual uint32_t PrepareRuntime(uint32_t client_pid, const std::string& token) = 0;
};

// A client process id as the desktop client writes it: decimal digits only, no leading zero (so
// not 0 either), at most 4294967295.
std::optional<uint32_t> ParseLauncherClientPid(std::string_view text);

// The bootstrap token: at most 32 units, each below 128, and then exactly 32 lowercase
// hexadecimal digits.
bool IsBootstrapToken(std::string_view text);

// The program: 193 before the command line is looked at when the machine is not native x64; then
// exactly `--kivovpn-recover-network` (two arguments with the program name) or
// `--prepare-runtime <pid> <token>` (four); 87 for anything else; 13 when an exception escapes a
// mode. `args` is the program's argv, program name included.
uint32_t RuntimeLauncherMain(std::span<const std::string> args,
                             const platform::MachineProbe& machine, RuntimeLauncherModes& modes);

}  // namespace kivovpn::runtime_launcher
