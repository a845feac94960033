// The checks of a program file's image: native x64 format, and the product name and version in its
// version block.
#pragma once

#include <filesystem>

#include "windows/runner/common/integrity/opened_file.h"
#include "windows/runner/common/integrity/runtime_version.h"
#include "windows/runner/platform/files/held_file.h"

namespace kivovpn::integrity {

// The product name a program's version block must carry, exactly.
inline constexpr std::string_view kProductName = "KivoVPN";

// True for an x86-64 executable image (ELF64, little-endian, EM_X86_64, ET_EXEC or ET_DYN) of
// 64..536870912 bytes.
bool IsX64Image(const platform::HeldFile& file);

// True and `version` set when the file's version block has file type application, a fourth part
// of 0, major and minor at most 255 (version = major, minor, patch) and, with
// require_product_name, the product name exactly kProductName. Reads through the held descriptor.
bool ReadFileVersion(const OpenedFile& file, RuntimeVersion& version, bool require_product_name);

// The same for a path, opened without following links and closed again.
bool ReadFileVersion(const std::filesystem::path& path, RuntimeVersion& version,
                     bool require_product_name);

}  // namespace kivovpn::integrity
