#include "tools/account-service/profile_signer.h"

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <ctime>

#include "tools/account-service/utc_text.h"

namespace kivovpn::account_service {
namespace {

using UniqueRequest = std::unique_ptr<X509_REQ, ovpn::OpenSslDeleter<X509_REQ_free>>;
using UniqueExtension = std::unique_ptr<X509_EXTENSION, ovpn::OpenSslDeleter<X509_EXTENSION_free>>;

constexpr long kValiditySeconds = 30L * 24 * 3600;
constexpr size_t kMaxRequestBytes = 16384;

bool AddExtension(X509* certificate, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  const UniqueExtension extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value));
  return extension && X509_add_ext(certificate, extension.get(), -1) == 1;
}

}  // namespace

ProfileSigner::ProfileSigner()
    : authority_(test_pki::IssueCertificate(test_pki::AuthorityTemplate("KivoVPN local OpenVPN CA"),
                                            nullptr)),
      authority_pem_(test_pki::ToPem(authority_.certificate.get())) {}

namespace {

// The request when it is well-formed and its signature holds.
UniqueRequest ReadVerifiedRequest(std::string_view csr_pem) {
  if (csr_pem.empty() || csr_pem.size() > kMaxRequestBytes) return nullptr;
  const ovpn::UniqueBio input(BIO_new_mem_buf(csr_pem.data(), static_cast<int>(csr_pem.size())));
  UniqueRequest request(PEM_read_bio_X509_REQ(input.get(), nullptr, nullptr, nullptr));
  if (!request) return nullptr;
  EVP_PKEY* key = X509_REQ_get0_pubkey(request.get());
  if (key == nullptr || X509_REQ_verify(request.get(), key) != 1) return nullptr;
  return request;
}

}  // namespace

std::optional<std::string> RequestPublicKey(std::string_view csr_pem) {
  const UniqueRequest request = ReadVerifiedRequest(csr_pem);
  if (!request) return std::nullopt;
  unsigned char* der = nullptr;
  const int length = i2d_PUBKEY(X509_REQ_get0_pubkey(request.get()), &der);
  if (length <= 0) return std::nullopt;
  std::string key(reinterpret_cast<const char*>(der), static_cast<size_t>(length));
  OPENSSL_free(der);
  return key;
}

std::optional<SignedProfileCertificate> ProfileSigner::Sign(std::string_view csr_pem,
                                                            const std::string& common_name) {
  const UniqueRequest request = ReadVerifiedRequest(csr_pem);
  if (!request) return std::nullopt;
  EVP_PKEY* key = X509_REQ_get0_pubkey(request.get());

  const test_pki::UniqueX509 made(X509_new());
  X509* certificate = made.get();
  X509* issuer = authority_.certificate.get();
  time_t now = std::time(nullptr);
  time_t not_after = now + kValiditySeconds;
  bool ok = X509_set_version(certificate, X509_VERSION_3) == 1 &&
            ASN1_INTEGER_set(X509_get_serialNumber(certificate), next_serial_++) == 1 &&
            X509_time_adj_ex(X509_getm_notBefore(certificate), 0, -300, &now) != nullptr &&
            X509_time_adj_ex(X509_getm_notAfter(certificate), 0, 0, &not_after) != nullptr &&
            X509_NAME_add_entry_by_txt(X509_get_subject_name(certificate), "CN", MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>(common_name.c_str()),
                                       -1, -1, 0) == 1 &&
            X509_set_issuer_name(certificate, X509_get_subject_name(issuer)) == 1 &&
            X509_set_pubkey(certificate, key) == 1 &&
            AddExtension(certificate, issuer, NID_basic_constraints, "critical,CA:FALSE") &&
            AddExtension(certificate, issuer, NID_key_usage, "critical,digitalSignature") &&
            AddExtension(certificate, issuer, NID_ext_key_usage, "clientAuth") &&
            AddExtension(certificate, issuer, NID_authority_key_identifier, "keyid:always") &&
            X509_sign(certificate, authority_.key.get(), EVP_sha256()) > 0;
  if (!ok) return std::nullopt;
  return SignedProfileCertificate{test_pki::ToPem(certificate),
                                  UtcText(std::chrono::system_clock::from_time_t(not_after))};
}

}  // namespace kivovpn::account_service
