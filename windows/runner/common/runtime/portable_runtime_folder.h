// Where the portable runtime of one manifest lives: a folder named by the manifest's version and
// digest under the runtime root in the program folder.
#pragma once

#include <filesystem>
#include <string_view>

#include "windows/runner/common/runtime/runtime_manifest.h"
#include "windows/runner/platform/core/system_paths.h"

namespace kivovpn::runtime {

inline constexpr std::string_view kRuntimeRootName = "KivoVPN Runtime";

// <program folder>/KivoVPN Runtime/<version>-<digest>, e.g. ".../1.0.17-<64 hex digits>";
// empty when the manifest is not valid.
std::filesystem::path GetPortableRuntimeFolder(const RuntimeManifest& manifest,
                                               const platform::SystemPaths& paths);

}  // namespace kivovpn::runtime
