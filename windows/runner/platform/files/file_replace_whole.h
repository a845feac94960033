// A whole file written through FileReplace: the bytes go to a new file beside the destination,
// are flushed, and the new file is moved over the destination, so readers see the old content or
// the new one, never a part.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "windows/runner/platform/files/file_replace.h"

namespace kivovpn::platform {

// Who may read the written file; only its owner may ever write it.
enum class WholeFileAccess { kOwnerOnly, kReadableByAll };

// `temporary_suffix` names the new file beside the destination ("<name><suffix>"); one left there
// by an earlier writer with the same suffix is removed first. On failure the destination is left
// as it was and the new file is gone.
uint32_t ReplaceWholeFile(const FileReplace& files, const std::filesystem::path& path,
                          std::span<const uint8_t> bytes, std::string_view temporary_suffix,
                          WholeFileAccess access);

}  // namespace kivovpn::platform
