#include "windows/runner/common/wireguard_identity/wireguard_key.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <array>
#include <memory>

#include "windows/runner/platform/core/random.h"

namespace kivovpn::wireguard {
namespace {

constexpr char kPadding = '=';

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

}  // namespace

bool DecodeWireGuardKey(std::string_view text, std::span<uint8_t, kWireGuardKeySize> key) {
  if (text.size() != kWireGuardKeyTextLength || text.back() != kPadding) return false;
  uint32_t bits = 0;
  int count = 0;
  size_t written = 0;
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    const int value = Base64Value(text[i]);
    if (value < 0) return false;
    bits = bits << 6 | static_cast<uint32_t>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      if (written < key.size()) key[written] = static_cast<uint8_t>(bits >> count);
      ++written;
      bits &= (1u << count) - 1;
    }
  }
  // 43 letters carry 258 bits: the 32 bytes and two bits that must be zero.
  return written == key.size() && bits == 0;
}

bool IsValidWireGuardKey(std::string_view text) {
  std::array<uint8_t, kWireGuardKeySize> key{};
  const bool valid = DecodeWireGuardKey(text, key);
  platform::WipeBytes(key);
  return valid;
}

platform::SecretBytes EncodeWireGuardKey(std::span<const uint8_t> key) {
  if (key.size() != kWireGuardKeySize) return {};
  // The encoder ends its text with a NUL.
  platform::SecretBytes text(kWireGuardKeyTextLength + 1);
  const int length = EVP_EncodeBlock(text.data(), key.data(), static_cast<int>(key.size()));
  if (length != static_cast<int>(kWireGuardKeyTextLength)) return {};
  text.resize(kWireGuardKeyTextLength);
  return text;
}

void ClampX25519PrivateKey(std::span<uint8_t, kWireGuardKeySize> key) {
  key[0] &= 0xF8;
  key[kWireGuardKeySize - 1] &= 0x3F;
  key[kWireGuardKeySize - 1] |= 0x40;
}

bool DeriveX25519PublicKey(std::span<const uint8_t> private_key,
                           platform::SecretBytes& public_key) {
  public_key.clear();
  if (private_key.size() != kWireGuardKeySize) return false;
  const std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_PKEY_new_raw_private_key(
      EVP_PKEY_X25519, nullptr, private_key.data(), private_key.size()));
  size_t length = kWireGuardKeySize;
  public_key.resize(kWireGuardKeySize);
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), public_key.data(), &length) != 1 ||
      length != kWireGuardKeySize) {
    public_key.clear();
    ERR_clear_error();
    return false;
  }
  return true;
}

bool GenerateWireGuardKeyPair(WireGuardKeyPair& pair) {
  pair.private_key.assign(kWireGuardKeySize, 0);
  pair.public_key.clear();
  if (!platform::SecureRandomBytes(pair.private_key)) {
    pair.private_key.clear();
    return false;
  }
  ClampX25519PrivateKey(
      std::span<uint8_t, kWireGuardKeySize>(pair.private_key.data(), kWireGuardKeySize));
  if (!DeriveX25519PublicKey(pair.private_key, pair.public_key)) {
    pair.private_key.clear();
    return false;
  }
  return true;
}

}  // namespace kivovpn::wireguard
