// The test that a folder is a genuine portable installation that may be updated in place: a plain
// absolute folder on a volume that keeps owners and permissions, holding the portable marker.
#pragma once

#include <filesystem>

#include "windows/runner/common/update/portable_marker.h"

namespace kivovpn::update {

// True when the folder is absolute and not "/", a safe absolute path, a real folder (no link on
// its path), on a fixed volume with persistent ACLs, and holds the marker as a single-named
// regular file of exactly the marker's 20 bytes.
bool CheckPortableTarget(const std::filesystem::path& folder);

}  // namespace kivovpn::update
