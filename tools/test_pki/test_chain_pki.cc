/*
 * Makes throwaway certificates in memory and writes them as PEM. A caller fills a
 * CertificateTemplate, perhaps through AuthorityTemplate or ServerTemplate, and IssueCertificate
 * turns it into a key, an X509 and its DER bytes. Passing an earlier result as issuer builds a
 * chain from the root down. Failed OpenSSL steps surface as exceptions through Check.
 */
#include "tools/test_pki/test_chain_pki.h"

#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace kivovpn::test_pki {
namespace {

using UniqueExtension = std::unique_ptr<X509_EXTENSION, ovpn::OpenSslDeleter<X509_EXTENSION_free>>;

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

// The context gives OpenSSL both certificates, since the key identifier values are worked out from
// them. X509_add_ext stores a copy, so the local extension is still ours to free.
void AddExtension(X509* certificate, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  const UniqueExtension extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str()));
  Check(extension && X509_add_ext(certificate, extension.get(), -1) == 1, "extension");
}

}  // namespace

CertificateTemplate AuthorityTemplate(std::string common_name) {
  CertificateTemplate form;
  form.common_name = std::move(common_name);
  form.constraints = BasicConstraints::kCa;
  return form;
}

CertificateTemplate ServerTemplate(std::string host) {
  CertificateTemplate form;
  // The host goes into the common name and the DNS names alike; an IP address would belong in
  // ip_addresses instead.
  form.common_name = host;
  form.constraints = BasicConstraints::kNotCa;
  form.dns_names = {host};
  form.extended_usage = "serverAuth";
  return form;
}

TestCertificate IssueCertificate(const CertificateTemplate& form, const TestCertificate* issuer) {
  // Unique in the test process, so no two certificates of one issuer share a serial.
  static long serial = 1;
  TestCertificate made;
  made.key.reset(EVP_EC_gen("P-256"));
  Check(made.key != nullptr, "key");
  made.certificate.reset(X509_new());
  X509* certificate = made.certificate.get();
  // Without an issuer the certificate stands in as its own, so the steps below serve both cases.
  X509* issuing = issuer ? issuer->certificate.get() : certificate;
  EVP_PKEY* signing_key = issuer ? issuer->key.get() : made.key.get();

  Check(X509_set_version(certificate, X509_VERSION_3) == 1, "version");
  Check(ASN1_INTEGER_set(X509_get_serialNumber(certificate), serial++) == 1, "serial");
  time_t issued_at = std::chrono::system_clock::to_time_t(form.issued_at);
  // The offsets are days, then seconds: issued at 12:00, it is valid from 11:00 that day to 12:00
  // the next.
  Check(X509_time_adj_ex(X509_getm_notBefore(certificate), 0, -3600, &issued_at) != nullptr &&
            X509_time_adj_ex(X509_getm_notAfter(certificate), 1, 0, &issued_at) != nullptr,
        "validity");
  X509_NAME* subject = X509_get_subject_name(certificate);
  Check(X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(form.common_name.c_str()),
                                   -1, -1, 0) == 1,
        "subject");
  // The name is copied, so a self-signed certificate must have its subject filled in first.
  Check(X509_set_issuer_name(certificate, X509_get_subject_name(issuing)) == 1, "issuer");
  Check(X509_set_pubkey(certificate, made.key.get()) == 1, "public key");

  switch (form.constraints) {
    // An authority's key usage is fixed, and form.key_usage is not read for it.
    case BasicConstraints::kCa:
      AddExtension(certificate, issuing, NID_basic_constraints, "critical,CA:TRUE");
      AddExtension(certificate, issuing, NID_key_usage, "critical,keyCertSign,cRLSign");
      break;
    case BasicConstraints::kNotCa:
      AddExtension(certificate, issuing, NID_basic_constraints, "critical,CA:FALSE");
      // Differs from kAbsent just by the explicit CA:FALSE; the optional key usage is shared.
      [[fallthrough]];
    case BasicConstraints::kAbsent:
      if (!form.key_usage.empty()) {
        AddExtension(certificate, issuing, NID_key_usage, "critical," + form.key_usage);
      }
      break;
  }
  // "hash" is computed from the public key, so the key must be set by now. The next step copies
  // this identifier from the issuer's certificate, which has one if it was made here.
  AddExtension(certificate, issuing, NID_subject_key_identifier, "hash");
  if (issuer) AddExtension(certificate, issuing, NID_authority_key_identifier, "keyid:always");
  std::string names;
  for (const std::string& name : form.dns_names) names += (names.empty() ? "DNS:" : ",DNS:") + name;
  for (const std::string& address : form.ip_addresses) {
    names += (names.empty() ? "IP:" : ",IP:") + address;
  }
  if (!names.empty()) AddExtension(certificate, issuing, NID_subject_alt_name, names);
  if (!form.extended_usage.empty()) {
    AddExtension(certificate, issuing, NID_ext_key_usage, form.extended_usage);
  }
  // Signing comes last because the signature covers all the fields and extensions above. Success
  // returns the signature's length, not 1.
  Check(X509_sign(certificate, signing_key, EVP_sha256()) > 0, "signature");

  const int size = i2d_X509(certificate, nullptr);
  Check(size > 0, "encoding");
  made.der.resize(static_cast<size_t>(size));
  // i2d_X509 moves the pointer it is given past the bytes written, so it gets a copy; the first
  // call, with null, just measured the size.
  uint8_t* out = made.der.data();
  i2d_X509(certificate, &out);
  return made;
}

std::string ToPem(X509* certificate) {
  const ovpn::UniqueBio memory(BIO_new(BIO_s_mem()));
  Check(memory != nullptr && PEM_write_bio_X509(memory.get(), certificate) == 1, "PEM");
  char* data = nullptr;
  const long size = BIO_get_mem_data(memory.get(), &data);
  // The data belongs to the BIO and has no terminating zero, so it is copied by length before the
  // BIO goes.
  return std::string(data, static_cast<size_t>(size));
}

void WriteBundle(const std::filesystem::path& path,
                 const std::vector<const TestCertificate*>& certificates) {
  const ovpn::UniqueBio bundle(BIO_new_file(path.c_str(), "w"));
  Check(bundle != nullptr, "bundle");
  for (const TestCertificate* certificate : certificates) {
    Check(PEM_write_bio_X509(bundle.get(), certificate->certificate.get()) == 1, "bundle write");
  }
  // Flushing here reports a failed write of buffered data, which closing the file would hide.
  Check(BIO_flush(bundle.get()) == 1, "bundle flush");
}

}  // namespace kivovpn::test_pki
