// Certificates made at run time with OpenSSL (EC P-256 keys, SHA-256), with the
// extensions a chain test needs, and the PEM bundle a test trust store reads.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "windows/runner/ovpn/openssl_owners.h"

namespace kivovpn::test_pki {

using UniqueKey = std::unique_ptr<EVP_PKEY, ovpn::OpenSslDeleter<EVP_PKEY_free>>;
using UniqueX509 = std::unique_ptr<X509, ovpn::OpenSslDeleter<X509_free>>;

enum class BasicConstraints { kCa, kNotCa, kAbsent };

struct CertificateTemplate {
  std::string common_name;
  BasicConstraints constraints = BasicConstraints::kAbsent;
  std::vector<std::string> dns_names;
  std::vector<std::string> ip_addresses;  // "127.0.0.1", "::1"
  // "serverAuth", "clientAuth", ...; empty for no extended key usage.
  std::string extended_usage;
  // "digitalSignature", ... for a certificate that is no authority; empty for no key usage (an
  // authority always may sign certificates and revocation lists).
  std::string key_usage;
  // Valid from an hour before to a day after `issued_at`.
  std::chrono::system_clock::time_point issued_at = std::chrono::system_clock::now();
};

struct TestCertificate {
  UniqueKey key;
  UniqueX509 certificate;
  std::vector<uint8_t> der;
};

// Self-signed when `issuer` is null. Throws std::runtime_error when OpenSSL fails.
TestCertificate IssueCertificate(const CertificateTemplate& form, const TestCertificate* issuer);

// A certification authority, or a server certificate for `host` (serverAuth).
CertificateTemplate AuthorityTemplate(std::string common_name);
CertificateTemplate ServerTemplate(std::string host);

// The certificate as PEM text.
std::string ToPem(X509* certificate);

// Writes the certificates as one PEM file.
void WriteBundle(const std::filesystem::path& path,
                 const std::vector<const TestCertificate*>& certificates);

}  // namespace kivovpn::test_pki
