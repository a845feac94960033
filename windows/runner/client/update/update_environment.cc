/*
 * Gathers the facts with which the channel answers "getEnvironment". The sources are asked one
 * after another, and the first required fact that cannot be had ends the work with an empty
 * result, which the channel reports as "update_environment_unavailable". Nothing is cached here,
 * so each call asks the sources again.
 */
#include "windows/runner/client/update/update_environment.h"

#include <utility>

#include "windows/runner/common/integrity/image_checks.h"
#include "windows/runner/common/integrity/runtime_version.h"
#include "windows/runner/platform/core/machine.h"
#include "windows/runner/platform/core/module_path.h"

namespace kivovpn::client {
UpdateEnvironmentSources UpdateEnvironmentSources::System(
    std::function<std::string()> installation_mode) {
  return UpdateEnvironmentSources{
      .is_native_x64 = [] { return platform::SystemMachineProbe().IsNativeX64(); },
      .system_build = []() -> std::optional<uint32_t> { return kStandInSystemBuild; },
      .program_path = [] { return platform::TryGetModulePath(); },
      .installation_mode = std::move(installation_mode),
  };
}

std::optional<codec::TypedValueMap> BuildUpdateEnvironment(
    const UpdateEnvironmentSources& sources) {
  if (!sources.is_native_x64()) return std::nullopt;
  const std::optional<uint32_t> build = sources.system_build();
  if (!build) return std::nullopt;
  const std::optional<std::filesystem::path> program = sources.program_path();
  integrity::RuntimeVersion version;
  // The path is tested first, because an empty optional must not be dereferenced.
  if (!program || !integrity::ReadFileVersion(*program, version, true)) return std::nullopt;
  codec::TypedValueMap map;
  map.emplace("version", integrity::FormatVersion(version));
  map.emplace("windows_build", static_cast<int32_t>(*build));
  map.emplace("arch", "x64");
  // Taken over unchecked: "unavailable" is an ordinary value here and does not empty the result.
  map.emplace("installation_mode", sources.installation_mode());
  return map;
}

}  // namespace kivovpn::client
