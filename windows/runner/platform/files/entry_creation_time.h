// When an entry of a held folder was made, read without following a link: what the age rules of
// left-behind folders are measured against.
#pragma once

#include <cstdint>
#include <string_view>

#include "windows/runner/platform/files/held_file.h"

namespace kivovpn::platform {

// Nanoseconds since the epoch: the birth time where the file system records one, else the time of
// the last status change, which is never earlier, so an entry never looks older than it is. An
// error code when the entry cannot be examined (kErrorInvalidName for a name that is not
// IsFolderEntryName).
uint32_t ReadEntryCreationTime(const HeldFile& folder, std::string_view name, int64_t& created_ns);

}  // namespace kivovpn::platform
