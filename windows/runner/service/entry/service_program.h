// The entry of kivovpn-service: the machine check, the choice of mode from the command line and
// the program's exit code. The modes themselves sit behind ServiceModes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "windows/runner/platform/core/machine.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/service/identity/service_switches.h"

namespace kivovpn::service {

// The exit code of a command line that names no mode, or a broker with an invalid process id.
inline constexpr uint32_t kExitCodeUnrecognised = platform::kErrorInvalidFunction;
// The exit code on a machine that is not native x64.
inline constexpr uint32_t kExitCodeWrongMachine = platform::kErrorBadExeFormat;

// The seven modes of the program; each returns the mode's exit code.
class ServiceModes {
 public:
  virtual ~ServiceModes() = default;
  // Runs as the service under the service manager: 0 after the service stopped, 1 when the
  // program was not started by the service manager.
  virtual uint32_t RunService() = 0;
  virtual uint32_t InstallService() = 0;
  virtual uint32_t UninstallService() = 0;
  // Serves the one desktop client `client_pid` as the privileged or the portable broker.
  virtual uint32_t RunBroker(uint32_t client_pid, bool portable) = 0;
  // Hosts the WireGuard tunnel service of the configuration file.
  virtual uint32_t RunWireGuardService(const std::string& config_path) = 0;
  // Loads the boot-time filters kept for the protection in force: 0, or a Windows error code.
  virtual uint32_t RunBootProtection() = 0;
};

// The tunnel-service mode: selected by exactly three arguments (program name included) whose
// second is kWireGuardServiceSwitch and whose third is the configuration path. Empty when the
// command line does not select it, else the mode's exit code.
std::optional<uint32_t> RunWireGuardServiceMode(std::span<const std::string> args,
                                                ServiceModes& modes);

// The service, install, uninstall, boot and broker modes, chosen by the exact (case-sensitive)
// first argument and the argument count (program name included). Empty when the command line names
// none of them; kExitCodeUnrecognised for a broker whose process id is invalid.
std::optional<uint32_t> RunServiceOrBroker(std::span<const std::string> args, ServiceModes& modes);

// The program: kExitCodeWrongMachine before the command line is looked at when the machine is not
// native x64, then the tunnel-service mode, then the others; kExitCodeUnrecognised when nothing
// matches. `args` is the program's argv, program name included.
uint32_t RunServiceProgram(std::span<const std::string> args,
                           const platform::MachineProbe& machine, ServiceModes& modes);

// A client process id as a broker switch carries it: decimal digits only, the whole argument,
// not 0 and within 32 bits.
std::optional<uint32_t> ParseClientProcessId(std::string_view text);

}  // namespace kivovpn::service
