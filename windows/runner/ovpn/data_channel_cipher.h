// The AEAD ciphers the data channel speaks, chosen by the name the server pushes; every one of
// them takes a 12-byte nonce and leaves a 16-byte tag.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

#include <openssl/evp.h>

#include "windows/runner/ovpn/openssl_owners.h"

namespace kivovpn::ovpn {

inline constexpr size_t kDataChannelNonceSize = 12;
inline constexpr size_t kDataChannelTagSize = 16;

class DataChannelCipher {
 public:
  // "AES-128-GCM", "AES-256-GCM" or "CHACHA20-POLY1305", exactly as written; nullopt for any
  // other name or when OpenSSL cannot provide the algorithm.
  static std::optional<DataChannelCipher> ByName(std::string_view name);

  std::string_view name() const { return name_; }
  size_t key_size() const { return key_size_; }
  const EVP_CIPHER* evp() const { return cipher_.get(); }

 private:
  DataChannelCipher(std::string_view name, size_t key_size, UniqueCipher cipher)
      : name_(name), key_size_(key_size), cipher_(std::move(cipher)) {}

  std::string_view name_;
  size_t key_size_;
  UniqueCipher cipher_;
};

}  // namespace kivovpn::ovpn
