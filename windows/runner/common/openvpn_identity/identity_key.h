// A new EC P-256 key as unencrypted PKCS#8 PEM and its signed PKCS#10 request as PEM.
#pragma once

#include "windows/runner/platform/core/secret_bytes.h"

namespace kivovpn::openvpn {

// Both texts, or false with both empty. Every buffer that held the key is zeroed.
bool MakeIdentityKeyAndRequest(platform::SecretBytes& private_key_pem,
                               platform::SecretBytes& csr_pem);

}  // namespace kivovpn::openvpn
