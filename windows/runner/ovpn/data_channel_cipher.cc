/*
 * Turns a cipher name into an owned OpenSSL algorithm by way of a fixed table of AEAD ciphers. A
 * name missing from the table and an algorithm that OpenSSL cannot fetch both end as nullopt, so
 * callers have a single failure to handle.
 */
#include "windows/runner/ovpn/data_channel_cipher.h"

#include <openssl/err.h>

#include <utility>

namespace kivovpn::ovpn {
namespace {

struct KnownCipher {
  std::string_view name;
  size_t key_size;
  const char* openssl_name;
};

constexpr KnownCipher kKnownCiphers[] = {
    {"AES-128-GCM", 16, "AES-128-GCM"},
    {"AES-256-GCM", 32, "AES-256-GCM"},
    {"CHACHA20-POLY1305", 32, "ChaCha20-Poly1305"},
};

}  // namespace

std::optional<DataChannelCipher> DataChannelCipher::ByName(std::string_view name) {
  for (const KnownCipher& known : kKnownCiphers) {
    if (known.name != name) continue;
    UniqueCipher cipher(EVP_CIPHER_fetch(nullptr, known.openssl_name, nullptr));
    // The sizes the packet layout relies on are checked, not assumed from the name.
    if (!cipher || EVP_CIPHER_get_key_length(cipher.get()) != static_cast<int>(known.key_size) ||
        EVP_CIPHER_get_iv_length(cipher.get()) != static_cast<int>(kDataChannelNonceSize)) {
      ERR_clear_error();
      return std::nullopt;
    }
    // Keeps the table's name, not the caller's view: it points at a string literal, so name()
    // stays valid after the caller's string is gone.
    return DataChannelCipher(known.name, known.key_size, std::move(cipher));
  }
  return std::nullopt;
}

}  // namespace kivovpn::ovpn
