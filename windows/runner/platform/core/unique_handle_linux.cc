/*
 * Stores the new descriptor first, then closes the old one if valid.
 */
#include "windows/runner/platform/core/unique_handle.h"

#include <unistd.h>

namespace kivovpn::platform {

void UniqueHandle::Reset(int handle) {
  const int old = std::exchange(handle_, handle);
  if (old >= 0) ::close(old);
}

}  // namespace kivovpn::platform
