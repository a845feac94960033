// A fresh copy of the update applier for the portable hand-off, made outside the portable folder
// that the applier is going to replace.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "windows/runner/common/integrity/opened_file.h"
#include "windows/runner/common/update/update_failure.h"
#include "windows/runner/platform/core/unique_handle.h"

namespace kivovpn::update {

inline constexpr std::string_view kUpdateApplierName = "kivovpn-update";
inline constexpr size_t kCopyPieceBytes = 65536;

// Copies the whole content of `source` from its start into `destination`, in 64 KiB pieces, at
// most 536870912 bytes, and flushes it. An empty source fails. 0 or the Win32 error
// (kErrorWriteFault when the system gave none).
uint32_t CopyHelperFile(const platform::HeldFile& source,
                        const platform::UniqueHandle& destination);

// The destination must be absolute, named "kivovpn-update" and another path than the source's
// (compared without regard to ASCII case); an older copy there is removed first; the new copy is
// an owner-only program file created without following a link. A failed copy is removed again.
bool CopyUpdateApplier(const integrity::OpenedFile& source,
                       const std::filesystem::path& destination, UpdateFailure* failure);

}  // namespace kivovpn::update
