// The lock files of pipe names and of services: an exclusive lock on a file that counts only while
// the file is still the one at its name, so that its last holder may remove it.
#pragma once

#include <cstdint>

#include "windows/runner/platform/core/unique_handle.h"

namespace kivovpn::platform {

// Takes the lock of the file `name` in `folder` (created 0600 when missing) without waiting:
// kErrorLockViolation while another holds it. A file that its holder removed while this caller was
// taking it is opened again, so the lock returned is always that of the file at the name.
UniqueHandle TakeLinkedLock(int folder, const char* name, uint32_t& error);

}  // namespace kivovpn::platform
