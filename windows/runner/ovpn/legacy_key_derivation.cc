/*
 * Derives the data key block in two PRF passes. The first turns the pre-master and each side's
 * random1 into a 48-byte master secret; the second expands that master, with each side's random2
 * and both session ids, into 256 bytes. Both intermediate results stay in local buffers, and the
 * caller's buffer is replaced only when both passes succeed.
 */
#include "windows/runner/ovpn/legacy_key_derivation.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <memory>
#include <string_view>

#include "windows/runner/ovpn/openssl_owners.h"

namespace kivovpn::ovpn {
namespace {

using UniqueKdf = std::unique_ptr<EVP_KDF, OpenSslDeleter<EVP_KDF_free>>;
using UniqueKdfContext = std::unique_ptr<EVP_KDF_CTX, OpenSslDeleter<EVP_KDF_CTX_free>>;

constexpr size_t kMasterSecretSize = 48;
constexpr size_t kKeyBlockSize = 256;

// PRF(secret, label, seed parts...): OpenSSL takes the label as the first part of the seed.
bool Prf(std::span<const uint8_t> secret, std::string_view label,
         std::initializer_list<std::span<const uint8_t>> seeds, platform::SecretBytes& out) {
  const UniqueKdf kdf(EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_TLS1_PRF, nullptr));
  const UniqueKdfContext context(kdf ? EVP_KDF_CTX_new(kdf.get()) : nullptr);
  if (!context) {
    // OpenSSL keeps errors in a per-thread queue. Entries left there could be mistaken for the
    // result of a later TLS call on this thread.
    ERR_clear_error();
    return false;
  }
  // A writable array because the parameter constructor takes a non-const pointer. The parameters
  // only point at their data, so the digest name, secret and seeds must outlive the derive call.
  char digest[] = "MD5-SHA1";
  std::vector<OSSL_PARAM> params;
  params.push_back(OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0));
  params.push_back(OSSL_PARAM_construct_octet_string(
      OSSL_KDF_PARAM_SECRET, const_cast<uint8_t*>(secret.data()), secret.size()));
  params.push_back(OSSL_PARAM_construct_octet_string(
      OSSL_KDF_PARAM_SEED, const_cast<char*>(label.data()), label.size()));
  // The PRF joins repeated seed parameters in the order given, so the order of this list is part
  // of the result.
  for (std::span<const uint8_t> seed : seeds) {
    params.push_back(OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_SEED, const_cast<uint8_t*>(seed.data()), seed.size()));
  }
  params.push_back(OSSL_PARAM_construct_end());
  // The output length is whatever size the caller gave the buffer, 48 or 256 here; an unsized
  // buffer would not be grown.
  if (EVP_KDF_derive(context.get(), out.data(), out.size(), params.data()) != 1) {
    ERR_clear_error();
    return false;
  }
  return true;
}

}  // namespace

bool DeriveLegacyKeyMaterial(const ClientKeySource& client, const ServerKeyMethod2& server,
                             const SessionId& client_session, const SessionId& server_session,
                             platform::SecretBytes& out) {
  if (client.pre_master.size() != kPreMasterSize || client.random1.size() != kKeyRandomSize ||
      client.random2.size() != kKeyRandomSize || server.random1.size() != kKeyRandomSize ||
      server.random2.size() != kKeyRandomSize) {
    return false;
  }
  platform::SecretBytes master(kMasterSecretSize, 0);
  if (!Prf(client.pre_master, "OpenVPN master secret", {client.random1, server.random1},
           master)) {
    return false;
  }
  platform::SecretBytes block(kKeyBlockSize, 0);
  // The client's value comes before the server's in each pair. Swapping any two seeds would give a
  // different block from the peer's.
  if (!Prf(master, "OpenVPN key expansion",
           {client.random2, server.random2, client_session.bytes, server_session.bytes},
           block)) {
    return false;
  }
  out = std::move(block);
  return true;
}

}  // namespace kivovpn::ovpn
