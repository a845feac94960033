// The OpenVPN client identity as one record, and its byte layout in the secure store: magic "OVI1"
// then the private-key text, the request text, the account id and the device id, each after its
// length (4 bytes, little-endian). No version besides the magic, no padding, no checksum.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "windows/runner/platform/core/secret_bytes.h"

namespace kivovpn::openvpn {

inline constexpr size_t kMaxPemTextSize = 65'536;
inline constexpr size_t kMinPemTextSize = 32;
inline constexpr size_t kMaxIdentityIdLength = 128;

// Every field is held in the wiping buffer: the private key above all, and the rest because the
// record travels as one.
struct OpenVpnIdentity {
  platform::SecretBytes private_key_pem;
  platform::SecretBytes csr_pem;
  platform::SecretBytes account_id;
  platform::SecretBytes device_id;

  // Zeroes and empties the four texts.
  void Wipe();
};

// Magic, four non-empty fields within their limits, and nothing after the device id; the record is
// emptied first and stays empty on refusal.
bool DecodeOpenVpnIdentity(std::span<const uint8_t> blob, OpenVpnIdentity& identity);
platform::SecretBytes EncodeOpenVpnIdentity(const OpenVpnIdentity& identity);

// At least 32 bytes and at most `max_size`, beginning "-----BEGIN ", and no NUL byte.
bool IsPemText(std::span<const uint8_t> text, size_t max_size);
// Both texts pass IsPemText (65,536 bytes at most), both ids pass the account id rule.
bool IsValidOpenVpnIdentity(const OpenVpnIdentity& identity);

inline std::string_view AsText(const platform::SecretBytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace kivovpn::openvpn
