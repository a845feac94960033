/*
 * Generates a P-256 key and a certificate request signed with it, both as PEM. The key is written
 * first, then the request; if a step fails, both outputs are cleared, so the caller gets both or
 * neither.
 */
#include "windows/runner/common/openvpn_identity/identity_key.h"

#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <string_view>

#include "windows/runner/common/openvpn_identity/openssl_handles.h"
#include "windows/runner/common/openvpn_identity/openvpn_identity.h"

namespace kivovpn::openvpn {
namespace {

struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};
struct ReqFree {
  void operator()(X509_REQ* request) const { X509_REQ_free(request); }
};

PkeyPtr GenerateP256Key() {
  const std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> context(
      EVP_PKEY_CTX_new_id(EVP_PKEY_EC, nullptr));
  // Must start null: EVP_PKEY_keygen then allocates the key, and PkeyPtr takes ownership of it.
  EVP_PKEY* key = nullptr;
  if (!context || EVP_PKEY_keygen_init(context.get()) != 1 ||
      EVP_PKEY_CTX_set_ec_paramgen_curve_nid(context.get(), NID_X9_62_prime256v1) != 1 ||
      EVP_PKEY_keygen(context.get(), &key) != 1) {
    return nullptr;
  }
  return PkeyPtr(key);
}

bool WriteRequest(EVP_PKEY* key, platform::SecretBytes& csr_pem) {
  const std::unique_ptr<X509_REQ, ReqFree> request(X509_REQ_new());
  // Version 0 is how PKCS #10 encodes v1.
  if (!request || X509_REQ_set_version(request.get(), 0) != 1 ||
      X509_REQ_set_pubkey(request.get(), key) != 1) {
    return false;
  }
  // Points into the request, which still owns it, so it must not be freed here.
  X509_NAME* subject = X509_REQ_get_subject_name(request.get());
  const std::string_view name = kRequestCommonName;
  // X509_REQ_sign returns the signature's length, so success is any value above 0, unlike the
  // calls that return 1.
  if (subject == nullptr ||
      X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>(name.data()),
                                 static_cast<int>(name.size()), -1, 0) != 1 ||
      X509_REQ_sign(request.get(), key, EVP_sha256()) <= 0) {
    return false;
  }
  const BioPtr out = SecureWriteBio();
  if (!out || PEM_write_bio_X509_REQ(out.get(), request.get()) != 1) return false;
  AppendBioContents(out.get(), csr_pem);
  return !csr_pem.empty();
}

}  // namespace

bool MakeIdentityKeyAndRequest(platform::SecretBytes& private_key_pem,
                               platform::SecretBytes& csr_pem) {
  private_key_pem.clear();
  csr_pem.clear();
  const PkeyPtr key = GenerateP256Key();
  const BioPtr out = SecureWriteBio();
  // The null cipher means the key is written as unencrypted PKCS #8.
  bool made = key && out &&
              PEM_write_bio_PKCS8PrivateKey(out.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                            nullptr) == 1;
  if (made) {
    AppendBioContents(out.get(), private_key_pem);
    made = !private_key_pem.empty() && WriteRequest(key.get(), csr_pem);
  }
  if (!made) {
    // Empties the thread's OpenSSL error queue, so that a later call does not find this failure
    // there.
    ERR_clear_error();
    private_key_pem.clear();
    csr_pem.clear();
  }
  return made;
}

}  // namespace kivovpn::openvpn
