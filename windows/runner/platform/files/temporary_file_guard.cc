/*
 * Removes the path still held when the guard ends; an emptied path skips the removal.
 */
#include "windows/runner/platform/files/temporary_file_guard.h"

#include "windows/runner/platform/core/last_error.h"

namespace kivovpn::platform {

TemporaryFileGuard::~TemporaryFileGuard() {
  if (!path_.empty()) {
    LastErrorPreserver keep;
    files_.Remove(path_);
  }
}

}  // namespace kivovpn::platform
