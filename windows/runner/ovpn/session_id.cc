#include "windows/runner/ovpn/session_id.h"

#include "windows/runner/platform/core/random.h"

namespace kivovpn::ovpn {

std::optional<SessionId> NewSessionId() {
  SessionId id;
  // An all-zero id means "none" to the peer; drawing it again costs nothing.
  for (int attempt = 0; attempt < 4; ++attempt) {
    if (!platform::SecureRandomBytes(id.bytes)) return std::nullopt;
    if (!id.IsZero()) return id;
  }
  return std::nullopt;
}

}  // namespace kivovpn::ovpn
