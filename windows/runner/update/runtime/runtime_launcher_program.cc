/*
 * Turns the command line into a call of one launcher mode and the mode's result into the exit
 * code. The pid and the token are checked here, so a malformed one gives 87 before a mode runs.
 */
#include "windows/runner/update/runtime/runtime_launcher_program.h"

#include <charconv>
#include <exception>

#include "windows/runner/common/integrity/hex_id.h"
#include "windows/runner/platform/core/win32_error.h"

namespace kivovpn::runtime_launcher {

std::optional<uint32_t> ParseLauncherClientPid(std::string_view text) {
  if (text.empty() || text.front() == '0') return std::nullopt;
  uint32_t pid = 0;
  // "12a" stops at the letter and fails the end test, while "4294967296" does not fit 32 bits and
  // fails the status test. A sign is refused as well, because from_chars takes no plus, nor a
  // minus for unsigned types.
  const auto [end, status] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (status != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return pid;
}

bool IsBootstrapToken(std::string_view text) {
  if (text.size() > kMaxTokenUnits) return false;
  for (const char c : text) {
    // The cast matters where char is signed: a byte such as 0xC3 would otherwise be negative and
    // pass as less than 128.
    if (static_cast<unsigned char>(c) >= 128) return false;
  }
  return integrity::IsLowerHex32(text);
}

uint32_t RuntimeLauncherMain(std::span<const std::string> args,
                             const platform::MachineProbe& machine, RuntimeLauncherModes& modes) {
  if (!machine.IsNativeX64()) return platform::kErrorBadExeFormat;
  try {
    if (args.size() == 2 && args[1] == kRecoverNetworkSwitch) return modes.RecoverNetwork();
    if (args.size() == 4 && args[1] == kPrepareRuntimeSwitch) {
      const std::optional<uint32_t> pid = ParseLauncherClientPid(args[2]);
      if (!pid || !IsBootstrapToken(args[3])) return platform::kErrorInvalidParameter;
      return modes.PrepareRuntime(*pid, args[3]);
    }
    return platform::kErrorInvalidParameter;
  } catch (const std::exception&) {
    return platform::kErrorInvalidData;
  } catch (...) {
    return platform::kErrorInvalidData;
  }
}

}  // namespace kivovpn::runtime_launcher
