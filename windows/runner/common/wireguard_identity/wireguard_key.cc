#include "windows/runner/common/wireguard_identity/wireguard_key.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <memory>

#include "windows/runner/platform/core/random.h"

namespace kivovpn::wireguard {
namespace {

constexpr char kPadding = '=';
// The decoder writes three bytes per four letters, the padding's included.
constexpr size_t kDecodedSize = kWireGuardKeySize + 1;

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

}  // namespace

bool DecodeWireGuardKey(std::string_view text, std::span<uint8_t, kWireGuardKeySize> key) {
  // The decoder reads a padding letter anywhere as zero bits: only the last one may be it.
  if (text.size() != kWireGuardKeyTextLength || text.find(kPadding) != text.size() - 1) {
    return false;
  }
  std::array<uint8_t, kDecodedSize> decoded{};
  const int length = EVP_DecodeBlock(decoded.data(),
                                     reinterpret_cast<const unsigned char*>(text.data()),
                                     static_cast<int>(text.size()));
  // 43 letters carry 258 bits: the 32 bytes and two bits that must be zero, which the decoder
  // writes into the byte of the padding.
  const bool valid = length == static_cast<int>(kDecodedSize) && decoded[kWireGuardKeySize] == 0;
  if (valid) std::copy_n(decoded.begin(), kWireGuardKeySize, key.begin());
  platform::WipeBytes(decoded);
  return valid;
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
