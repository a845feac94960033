/*
 * Sends a status number down a pipe as four bytes, lowest first whatever the host's byte order:
 * 740 (0x2E4) goes out as E4 02 00 00.
 */
#include "windows/runner/update/applier/ready_status.h"

#include <unistd.h>

#include <array>
#include <cerrno>

#include "windows/runner/platform/core/errno_mapping.h"
#include "windows/runner/platform/core/last_error.h"
#include "windows/runner/platform/core/win32_error.h"

namespace kivovpn::update {

bool WriteReadyStatus(int ready, uint32_t status) {
  const std::array<uint8_t, 4> bytes = {
      static_cast<uint8_t>(status), static_cast<uint8_t>(status >> 8),
      static_cast<uint8_t>(status >> 16), static_cast<uint8_t>(status >> 24)};
  ssize_t written = 0;
  // EINTR means that nothing was written, so repeating the call cannot send bytes twice.
  do {
    written = ::write(ready, bytes.data(), bytes.size());
  } while (written < 0 && errno == EINTR);
  if (written == static_cast<ssize_t>(bytes.size())) return true;
  if (written < 0) {
    platform::SetLastErrorFromErrno();
  } else {
    platform::SetLastError(platform::kErrorWriteFault);
  }
  return false;
}

}  // namespace kivovpn::update
