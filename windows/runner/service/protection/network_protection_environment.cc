/*
 * Ties network protection to the running machine: the callbacks open the engine and the interface
 * list anew at each call, not when the environment is built. The boot protection folder stays
 * empty here, so no boot protection is kept unless the caller sets it.
 */
#include "windows/runner/service/protection/network_protection_environment.h"

#include <limits>

#include "windows/runner/platform/core/module_path.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/network/network_interfaces.h"

namespace kivovpn::protection {

NetworkProtectionEnvironment MakeNetworkProtectionEnvironment(
    std::function<service::ProcessMode()> process_mode,
    std::function<uint32_t(const std::string& path)> verify_signature) {
  NetworkProtectionEnvironment env;
  env.process_mode = std::move(process_mode);
  env.verify_signature = std::move(verify_signature);
  env.open_engine = [](uint32_t& error) { return platform::FilterEngine::OpenWithoutTable(error); };
  env.interface_name = [](uint64_t luid, std::string& name) -> uint32_t {
    // Checked before the cast below, which would otherwise cut 0x100000002 down to index 2 and
    // name another interface.
    if (luid == 0 || luid > std::numeric_limits<uint32_t>::max()) return platform::kErrorNotFound;
    uint32_t error = 0;
    auto interfaces = platform::NetworkInterfaces::Open(error);
    if (!interfaces) return error;
    platform::NetworkLink link;
    error = interfaces->LinkByIndex(static_cast<uint32_t>(luid), link);
    // On failure the caller's string is left as it was.
    if (error == platform::kErrorSuccess) name = link.name;
    return error;
  };
  env.program_path = []() -> std::optional<std::string> {
    auto path = platform::TryGetModulePath();
    if (!path) return std::nullopt;
    return path->string();
  };
  return env;
}

}  // namespace kivovpn::protection
