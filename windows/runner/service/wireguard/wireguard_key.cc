/*
 * Checks, encodes and generates X25519 keys for WireGuard on top of OpenSSL's EVP functions.
 * Generation runs in a fixed order: random bytes, clamping, then the public key derived from the
 * clamped private key. Keys stay raw bytes until the encoder turns them into their 44-character
 * base64 text, and a call that fails leaves its output buffers empty.
 */
#include "windows/runner/service/wireguard/wireguard_key.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>

#include "windows/runner/platform/core/random.h"

namespace kivovpn::wireguard {
namespace {

constexpr char kPadding = '=';
// EVP_DecodeBlock turns the 44 characters into 33 bytes: the key and, last, the bits the final
// letter carries past it.
constexpr size_t kDecodedBlockSize = 33;

bool IsBase64Letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

}  // namespace

bool IsValidWireGuardKey(std::string_view text) {
  if (text.size() != kWireGuardKeyTextLength || text.back() != kPadding) return false;
  // The last character is already known to be padding. The others are checked here because
  // EVP_DecodeBlock reads an inner '=' as zero bits instead of refusing it.
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    if (!IsBase64Letter(text[i])) return false;
  }
  platform::SecretBytes decoded(kDecodedBlockSize + 1);
  const int length = EVP_DecodeBlock(decoded.data(), reinterpret_cast<const uint8_t*>(text.data()),
                                     static_cast<int>(text.size()));
  // The 43rd letter holds 4 key bits and 2 spare ones, and the spare ones land in the byte after
  // the key. Requiring zero there leaves one accepted text per key: a 43rd letter A passes, B
  // fails.
  return length == static_cast<int>(kDecodedBlockSize) && decoded[kWireGuardKeySize] == 0;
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
  // The low three bits of the first byte are cleared; in the last byte the top bit is cleared and
  // bit 6 set, so 0xFF becomes 0x3F and then 0x7F.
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
    // OpenSSL keeps the failure in the thread's error queue, where a later call's error check
    // could take it for its own.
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
