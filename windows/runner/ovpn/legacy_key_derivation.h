// The older data-key derivation, for servers that did not ask for TLS-EKM: the TLS 1.0 PRF
// (MD5/SHA-1) over both peers' key method 2 randoms and the two session ids.
#pragma once

#include <span>

#include "windows/runner/ovpn/key_method.h"
#include "windows/runner/ovpn/session_id.h"
#include "windows/runner/platform/security/data_protector.h"

namespace kivovpn::ovpn {

// 256 bytes of key material, laid out like the TLS-EKM output; false when OpenSSL refuses the
// PRF (a FIPS policy forbids it) or a random is not its size.
bool DeriveLegacyKeyMaterial(const ClientKeySource& client, const ServerKeyMethod2& server,
                             const SessionId& client_session, const SessionId& server_session,
                             platform::SecretBytes& out);

}  // namespace kivovpn::ovpn
