// The client's tls-crypt-v2 key file: the PEM block that holds Kc (the 256-byte key it wraps
// its control packets with) and WKc (Kc sealed by the server, sent along verbatim).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "windows/runner/platform/security/data_protector.h"

namespace kivovpn::ovpn {

inline constexpr std::string_view kTlsCryptV2ClientKeyPemName = "OpenVPN tls-crypt-v2 client key";
inline constexpr size_t kTlsCryptKeyBlockSize = 256;
// The server's own framing: tag 32, Kc 256, the u16 length; metadata adds to that.
inline constexpr size_t kMinWrappedKeySize = 32 + kTlsCryptKeyBlockSize + 2;
inline constexpr size_t kMaxWrappedKeySize = 1024;
// Far above a real key file (about 1.9 KB at most); keeps the PEM reader's work bounded.
inline constexpr size_t kMaxTlsCryptV2KeyFileSize = 16 * 1024;

struct TlsCryptV2ClientKey {
  platform::SecretBytes kc;      // kTlsCryptKeyBlockSize bytes
  std::vector<uint8_t> wrapped;  // WKc, ends in its own u16 length
};

// Reads the first PEM block of the text; nullopt unless it is named as a tls-crypt-v2 client
// key and decodes to Kc followed by a WKc of 290..1024 bytes whose trailing length matches.
std::optional<TlsCryptV2ClientKey> ParseTlsCryptV2ClientKey(std::span<const uint8_t> pem_text);

}  // namespace kivovpn::ovpn
