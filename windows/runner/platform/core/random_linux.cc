/*
 * Fills a buffer from OpenSSL's generator, piece by piece; an empty buffer succeeds at once.
 */
#include "windows/runner/platform/core/random.h"

#include <openssl/rand.h>

#include <climits>

#include "windows/runner/platform/core/last_error.h"
#include "windows/runner/platform/core/win32_error.h"

namespace kivovpn::platform {

bool SecureRandomBytes(std::span<uint8_t> out) {
  while (!out.empty()) {
    // RAND_bytes takes its count as an int, so a longer buffer is filled in pieces of at most
    // INT_MAX.
    const size_t chunk = out.size() < static_cast<size_t>(INT_MAX) ? out.size() : INT_MAX;
    if (RAND_bytes(out.data(), static_cast<int>(chunk)) != 1) {
      SetLastError(kErrorGenFailure);
      return false;
    }
    out = out.subspan(chunk);
  }
  return true;
}

}  // namespace kivovpn::platform
