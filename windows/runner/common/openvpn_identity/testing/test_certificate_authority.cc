/*
 * Acts as a small certificate authority for tests. The constructor makes a P-256 key and a
 * self-signed root, and both issuing methods read a key from PEM, pass it to Sign with the root as
 * issuer and return the certificate as PEM. Input that cannot be read gives an empty string. The
 * serial counter is the only state that changes after construction.
 */
#include "windows/runner/common/openvpn_identity/testing/test_certificate_authority.h"

#include <openssl/ec.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

namespace kivovpn::openvpn::testing {
namespace {

// One overload per OpenSSL type, so Owned<T> picks the matching free function from T.
struct Free {
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(X509_REQ* p) const { X509_REQ_free(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, Free>;

Owned<EVP_PKEY> NewKey() { return Owned<EVP_PKEY>(EVP_EC_gen("P-256")); }

Owned<BIO> In(std::string_view text) {
  return Owned<BIO>(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

std::string Contents(BIO* bio) {
  // The pointer belongs to the BIO, so the text is copied into a string before the BIO is freed.
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(length));
}

void SetName(X509_NAME* name, const char* common_name) {
  // The first -1 takes the length from the terminating NUL; the second appends the entry at the
  // end of the name.
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
}

}  // namespace

std::string MakePrivateKeyPem() {
  const Owned<EVP_PKEY> key = NewKey();
  const Owned<BIO> out(BIO_new(BIO_s_mem()));
  PEM_write_bio_PKCS8PrivateKey(out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  return Contents(out.get());
}

struct TestCertificateAuthority::State {
  Owned<EVP_PKEY> key;
  Owned<X509> certificate;
  // The root certificate takes serial 1, so issued ones count up from 2.
  long next_serial = 2;
};

namespace {

Owned<X509> Sign(EVP_PKEY* subject_key, const char* common_name, EVP_PKEY* issuer_key,
                 X509* issuer, long serial) {
  Owned<X509> certificate(X509_new());
  // The version field counts from zero: 2 means X.509 v3.
  X509_set_version(certificate.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), serial);
  // Valid from one hour ago to one day ahead, in seconds; the past start tolerates a slightly
  // different clock.
  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 86400);
  X509_set_pubkey(certificate.get(), subject_key);
  SetName(X509_get_subject_name(certificate.get()), common_name);
  // Without an issuer the certificate is self-signed and copies its own subject, so the subject
  // must be set before this.
  X509_set_issuer_name(certificate.get(), issuer != nullptr
                                              ? X509_get_subject_name(issuer)
                                              : X509_get_subject_name(certificate.get()));
  // Signing comes last because the signature covers all the fields set above.
  X509_sign(certificate.get(), issuer_key, EVP_sha256());
  return certificate;
}

std::string Pem(X509* certificate) {
  const Owned<BIO> out(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(out.get(), certificate);
  return Contents(out.get());
}

}  // namespace

TestCertificateAuthority::TestCertificateAuthority() : state_(std::make_unique<State>()) {
  state_->key = NewKey();
  state_->certificate = Sign(state_->key.get(), "Test CA", state_->key.get(), nullptr, 1);
}

// Defined here because unique_ptr needs the complete State type to destroy it.
TestCertificateAuthority::~TestCertificateAuthority() = default;

std::string TestCertificateAuthority::IssueForRequest(std::string_view request_pem) const {
  const Owned<BIO> in = In(request_pem);
  const Owned<X509_REQ> request(PEM_read_bio_X509_REQ(in.get(), nullptr, nullptr, nullptr));
  if (!request) return {};
  // Only the public key is taken from the request; the subject of the certificate is "client"
  // whatever the request names.
  const Owned<EVP_PKEY> key(X509_REQ_get_pubkey(request.get()));
  // `state_` is a pointer, so this const method can still advance the serial.
  return Pem(Sign(key.get(), "client", state_->key.get(), state_->certificate.get(),
                  state_->next_serial++)
                 .get());
}

std::string TestCertificateAuthority::IssueForKey(std::string_view private_key_pem) const {
  const Owned<BIO> in = In(private_key_pem);
  // Needs no request: the public half of this key goes into the certificate, which therefore
  // matches the given private key.
  const Owned<EVP_PKEY> key(PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr));
  if (!key) return {};
  return Pem(Sign(key.get(), "client", state_->key.get(), state_->certificate.get(),
                  state_->next_serial++)
                 .get());
}

std::string TestCertificateAuthority::CertificatePem() const {
  return Pem(state_->certificate.get());
}

}  // namespace kivovpn::openvpn::testing
