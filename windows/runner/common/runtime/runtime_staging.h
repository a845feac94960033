// The portable runtime's privileged files copied out of the user's portable folder into a folder
// per version under the program folder that only root can change, proven byte for byte, and
// published under its final name in one move; an intact folder of the same version is reused.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "windows/runner/common/runtime/runtime_manifest.h"
#include "windows/runner/platform/core/clock.h"
#include "windows/runner/platform/core/machine.h"
#include "windows/runner/platform/core/system_paths.h"

namespace kivovpn::runtime {

// The machine-wide lock that serialises staging, in the namespace outside any private one.
inline constexpr std::string_view kPrepareLockName = "KivoVPN-PortableRuntime-Prepare-v1";
inline constexpr uint64_t kPrepareLockWaitMs = 30000;
inline constexpr uint64_t kPrepareLockPollMs = 50;
inline constexpr std::string_view kStagingFolderPrefix = ".staging-";

struct StagingContext {
  const platform::SystemPaths& paths;
  const platform::Clock& clock;
  platform::Sleeper& sleeper;
  const platform::MachineProbe& machine;
};

// Stages the files `manifest` lists from `portable_folder` and gives the versioned runtime folder
// (GetPortableRuntimeFolder). Codes, also the thread's last error: 87 without an out folder, 193
// on a machine that is not native x64, 13 for an invalid manifest or a portable file that differs
// from it, 1460 when the prepare lock stays taken for 30 s, 31 without a random name, the
// verification's code for a published folder that is no longer intact (nothing is repaired), or
// the error of the failed step. A failed staging leaves its ".staging-" folder behind.
bool StageRuntimeFiles(const std::filesystem::path& portable_folder,
                       const RuntimeManifest& manifest, const StagingContext& context,
                       std::filesystem::path* runtime_folder, uint32_t* code);

}  // namespace kivovpn::runtime
