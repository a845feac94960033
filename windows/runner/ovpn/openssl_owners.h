// Scope owners for the OpenSSL objects this engine creates, so every error path releases them
// without a hand-written free.
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>

#include <memory>

namespace kivovpn::ovpn {

template <auto Free>
struct OpenSslDeleter {
  template <typename T>
  void operator()(T* object) const {
    Free(object);
  }
};

using UniqueBio = std::unique_ptr<BIO, OpenSslDeleter<BIO_free>>;
using UniqueCipher = std::unique_ptr<EVP_CIPHER, OpenSslDeleter<EVP_CIPHER_free>>;
using UniqueCipherContext = std::unique_ptr<EVP_CIPHER_CTX, OpenSslDeleter<EVP_CIPHER_CTX_free>>;
using UniqueMac = std::unique_ptr<EVP_MAC, OpenSslDeleter<EVP_MAC_free>>;
using UniqueMacContext = std::unique_ptr<EVP_MAC_CTX, OpenSslDeleter<EVP_MAC_CTX_free>>;

}  // namespace kivovpn::ovpn
