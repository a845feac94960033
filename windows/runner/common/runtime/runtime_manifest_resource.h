// Loading the runtime manifest from the resource that kivovpn-runtime carries, so that the
// manifest is covered by that program's code signature.
#pragma once

#include <cstdint>
#include <filesystem>

#include "windows/runner/common/integrity/opened_file.h"
#include "windows/runner/common/runtime/runtime_manifest.h"

namespace kivovpn::runtime {

inline constexpr uint32_t kRuntimeManifestResourceId = 300;

// Reads resource 300 of the kivovpn-runtime program at `path` through a held descriptor and
// parses it. Codes, also set as the last error: 0; kErrorAccessDenied when the file cannot be
// opened as a single-named regular file; the image reader's error when it is no executable image;
// kErrorInvalidData for a missing, empty, oversized or invalid manifest.
bool LoadRuntimeManifestResource(const std::filesystem::path& path, RuntimeManifest* manifest,
                                 uint32_t* code = nullptr);

// The same from a launcher already held open: read through its descriptor only, so a file put
// under its name after the hold is never read. kErrorAccessDenied when `file` is not open.
bool LoadRuntimeManifestResource(const integrity::OpenedFile& file, RuntimeManifest* manifest,
                                 uint32_t* code = nullptr);

}  // namespace kivovpn::runtime
