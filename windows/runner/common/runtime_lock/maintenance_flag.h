// The maintenance flag: while the machine key SOFTWARE\KivoVPN\Maintenance exists an update is
// being installed, and every privileged part refuses to change state or to start serving.
#pragma once

#include "windows/runner/platform/core/system_paths.h"

namespace kivovpn::runtime_lock {

// False only when the key is missing (kErrorFileNotFound or kErrorPathNotFound); a key that
// exists, cannot be opened or cannot be checked counts as maintenance. Never creates the key.
bool IsMaintenanceInProgress(const platform::SystemPaths& paths);

}  // namespace kivovpn::runtime_lock
