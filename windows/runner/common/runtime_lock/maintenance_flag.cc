#include "windows/runner/common/runtime_lock/maintenance_flag.h"

#include "windows/runner/common/registry_paths.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/registry/registry.h"

namespace kivovpn::runtime_lock {

bool IsMaintenanceInProgress(const platform::SystemPaths& paths) {
  platform::RegistryKey key;
  const uint32_t error =
      platform::RegistryHive::LocalMachine(paths).OpenKey(common::kMaintenanceKeyPath, key);
  // Whatever keeps us from seeing that the key is absent (access denied, a symlink, a damaged
  // store) must not let an update and a state change overlap.
  return error != platform::kErrorFileNotFound && error != platform::kErrorPathNotFound;
}

}  // namespace kivovpn::runtime_lock
