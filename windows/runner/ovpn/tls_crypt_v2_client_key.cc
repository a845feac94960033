#include "windows/runner/ovpn/tls_crypt_v2_client_key.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <limits>
#include <memory>

#include "windows/runner/ovpn/openssl_owners.h"

namespace kivovpn::ovpn {
namespace {

// What PEM_read_bio hands back; the decoded body holds Kc, so it is cleared before it is freed.
struct PemBlock {
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long size = 0;
  ~PemBlock() {
    OPENSSL_free(name);
    OPENSSL_free(header);
    if (data != nullptr) OPENSSL_clear_free(data, static_cast<size_t>(size));
  }
};

}  // namespace

std::optional<TlsCryptV2ClientKey> ParseTlsCryptV2ClientKey(std::span<const uint8_t> pem_text) {
  if (pem_text.empty() || pem_text.size() > kMaxTlsCryptV2KeyFileSize) return std::nullopt;
  const UniqueBio bio(BIO_new_mem_buf(pem_text.data(), static_cast<int>(pem_text.size())));
  if (!bio) return std::nullopt;
  PemBlock block;
  if (PEM_read_bio(bio.get(), &block.name, &block.header, &block.data, &block.size) != 1) {
    // A refused file is an answer, not an error for whoever uses OpenSSL next on this thread.
    ERR_clear_error();
    return std::nullopt;
  }
  if (block.name == nullptr || kTlsCryptV2ClientKeyPemName != block.name || block.size < 0) {
    return std::nullopt;
  }
  const std::span<const uint8_t> body(block.data, static_cast<size_t>(block.size));
  if (body.size() < kTlsCryptKeyBlockSize + kMinWrappedKeySize ||
      body.size() > kTlsCryptKeyBlockSize + kMaxWrappedKeySize) {
    return std::nullopt;
  }
  const std::span<const uint8_t> wrapped = body.subspan(kTlsCryptKeyBlockSize);
  const size_t declared = static_cast<size_t>(wrapped[wrapped.size() - 2]) << 8 |
                          wrapped[wrapped.size() - 1];
  if (declared != wrapped.size()) return std::nullopt;
  TlsCryptV2ClientKey key;
  key.kc.assign(body.begin(), body.begin() + kTlsCryptKeyBlockSize);
  key.wrapped.assign(wrapped.begin(), wrapped.end());
  return key;
}

}  // namespace kivovpn::ovpn
