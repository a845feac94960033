// The PEM texts a connect receives and the stored key text, read strictly and written again in the
// form OpenSSL writes. Every text that held key material is zeroed before it is let go.
#pragma once

#include <cstdint>
#include <span>

#include "windows/runner/common/openvpn_identity/pem_blocks.h"
#include "windows/runner/platform/core/secret_bytes.h"

namespace kivovpn::openvpn {

inline constexpr size_t kMaxCertificatePemSize = 65'536;
inline constexpr size_t kMaxPrivateKeyPemSize = 65'536;
inline constexpr size_t kMaxTlsCryptV2KeyPemSize = 8'192;

// "CERTIFICATE" blocks, each read as an X.509 certificate and written again, in order; the output
// is zeroed and emptied on any failure.
bool NormalizeCertificatePem(std::span<const uint8_t> text, PemBlockCount count,
                             platform::SecretBytes& normalized);

// Exactly one "PRIVATE KEY" block, read and written again as unencrypted PKCS#8 PEM in place of
// the old text (which is zeroed). On failure the text stays as it was.
bool NormalizePrivateKeyPem(platform::SecretBytes& text);

// Exactly one "OpenVPN tls-crypt-v2 client key" block of at most 8,192 bytes; its key bytes are not
// decoded here.
bool NormalizeTlsCryptV2ClientKey(std::span<const uint8_t> text,
                                  platform::SecretBytes& normalized);

}  // namespace kivovpn::openvpn
