/*
 * Turns an argument list into at most one call on ServiceModes and an exit code. Both pickers
 * answer with an empty optional when the arguments are not theirs, so RunServiceProgram can try
 * them in turn and still tell a mode's own 0 from no match.
 */
#include "windows/runner/service/entry/service_program.h"

#include <charconv>

namespace kivovpn::service {

std::optional<uint32_t> ParseClientProcessId(std::string_view text) {
  // from_chars takes no sign, no spaces and no prefix: only the digits are left to check.
  uint32_t value = 0;
  const char* const end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value, 10);
  // "12ab" yields 12 but stops at the 'a', short of end; "4294967296" sets result_out_of_range.
  // "007" passes as 7.
  if (text.empty() || error != std::errc() || stop != end || value == 0) return std::nullopt;
  return value;
}

std::optional<uint32_t> RunWireGuardServiceMode(std::span<const std::string> args,
                                                ServiceModes& modes) {
  if (args.size() != 3 || args[1] != kWireGuardServiceSwitch) return std::nullopt;
  return modes.RunWireGuardService(args[2]);
}

std::optional<uint32_t> RunServiceOrBroker(std::span<const std::string> args, ServiceModes& modes) {
  if (args.size() == 2) {
    if (args[1] == kServiceSwitch) return modes.RunService();
    if (args[1] == kInstallServiceSwitch) return modes.InstallService();
    if (args[1] == kUninstallServiceSwitch) return modes.UninstallService();
    if (args[1] == kBootProtectionSwitch) return modes.RunBootProtection();
    return std::nullopt;
  }
  if (args.size() == 3) {
    const bool privileged = args[1] == kPrivilegedBrokerSwitch;
    const bool portable = args[1] == kPortableBrokerSwitch;
    if (!privileged && !portable) return std::nullopt;
    const std::optional<uint32_t> client_pid = ParseClientProcessId(args[2]);
    // The switch did match here, so a bad id ends the choice with a code rather than an empty
    // result, and RunBroker is not called.
    if (!client_pid) return kExitCodeUnrecognised;
    return modes.RunBroker(*client_pid, portable);
  }
  return std::nullopt;
}

uint32_t RunServiceProgram(std::span<const std::string> args,
                           const platform::MachineProbe& machine, ServiceModes& modes) {
  if (!machine.IsNativeX64()) return kExitCodeWrongMachine;
  if (std::optional<uint32_t> code = RunWireGuardServiceMode(args, modes)) return *code;
  return RunServiceOrBroker(args, modes).value_or(kExitCodeUnrecognised);
}

}  // namespace kivovpn::service
