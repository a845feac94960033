// WireGuard keys: the 44-character Base64 text they are stored and written as, and X25519 key
// pairs made from the system's random generator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "windows/runner/platform/core/secret_bytes.h"

namespace kivovpn::wireguard {

inline constexpr size_t kWireGuardKeySize = 32;
inline constexpr size_t kWireGuardKeyTextLength = 44;

// Exactly 44 characters: 43 of the standard Base64 alphabet, then one "=", decoding to exactly 32
// bytes. The two bits the last letter carries beyond the 32 bytes must be zero: only the one
// canonical text of a key is accepted, the text EncodeWireGuardKey makes.
bool IsValidWireGuardKey(std::string_view text);
// Decodes such a text into `key`; false (and `key` unspecified) for any other text.
bool DecodeWireGuardKey(std::string_view text, std::span<uint8_t, kWireGuardKeySize> key);
inline bool IsValidWireGuardKey(const platform::SecretBytes& text) {
  return IsValidWireGuardKey(
      std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
}

// Standard Base64 with padding and no line breaks; empty unless `key` is 32 bytes. A private key's
// text is as secret as the key, so it comes in the wiping buffer.
platform::SecretBytes EncodeWireGuardKey(std::span<const uint8_t> key);

// Makes a 32-byte private key an X25519 scalar: the low three bits of the first byte cleared, the
// top bit of the last byte cleared and the bit below it set.
void ClampX25519PrivateKey(std::span<uint8_t, kWireGuardKeySize> key);

// The X25519 public value of a raw 32-byte private key (OpenSSL); false, with OpenSSL's error
// queue cleared, when the key cannot be made.
bool DeriveX25519PublicKey(std::span<const uint8_t> private_key, platform::SecretBytes& public_key);

struct WireGuardKeyPair {
  platform::SecretBytes private_key;  // 32 raw bytes, clamped
  platform::SecretBytes public_key;   // 32 raw bytes
};

// A fresh key pair from the system's preferred random generator. False when the generator or the
// derivation fails; the pair is then empty and every byte it held is wiped.
bool GenerateWireGuardKeyPair(WireGuardKeyPair& pair);

}  // namespace kivovpn::wireguard
