// A throwaway PKI made at run time with OpenSSL, for tests against a real OpenVPN server: a CA, the
// server's certificate, client identities (EC key, certificate request, certificate), an unrelated
// second CA and revocation lists. Nothing is committed and no key outlives the test.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "windows/runner/ovpn/testing/x509_owners.h"
#include "windows/runner/platform/security/data_protector.h"

namespace kivovpn::ovpn::testing {

// Text that holds a secret (a private key PEM, a profile with one inline): wiped when released.
using SecretText = std::basic_string<char, std::char_traits<char>, platform::WipingAllocator<char>>;

// A client's own key, the request it would send for a certificate, and the certificate issued to
// that request.
struct TestClientIdentity {
  std::string common_name;
  SecretText key_pem;          // EC P-256, PKCS#8 PEM
  std::string request_pem;     // PKCS#10, signed with the key
  std::string certificate_pem; // clientAuth, digitalSignature
  uint64_t serial = 0;
};

// The subject common name of a certificate request (PEM); empty with a reason when the text is not
// a request or its subject has no common name.
std::optional<std::string> RequestCommonName(std::string_view request_pem, std::string& error);

class TestPki {
 public:
  enum class Issuer : uint8_t { kTrusted, kUnrelated };

  // Makes both CAs and the server's certificate (CN server_name, serverAuth, digitalSignature and
  // keyAgreement). Empty with a reason when OpenSSL failed.
  static std::unique_ptr<TestPki> Create(std::string_view server_name, std::string& error);
  ~TestPki() = default;
  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;

  // The CA the server trusts and issues from, and one that nobody trusts.
  const std::string& ca_pem() const { return trusted_.certificate_pem; }
  const std::string& unrelated_ca_pem() const { return unrelated_.certificate_pem; }
  const std::string& server_certificate_pem() const { return server_certificate_pem_; }
  const SecretText& server_key_pem() const { return server_key_pem_; }

  // A fresh client key, its request (subject CN = common_name) and the certificate the issuer
  // gives to that request.
  std::optional<TestClientIdentity> IssueClient(std::string_view common_name, Issuer issuer,
                                                std::string& error);
  // The certificate for a request made elsewhere (the request's signature is checked; the
  // certificate carries the request's subject and key). Empty with a reason.
  std::optional<std::string> IssueForRequest(std::string_view request_pem, Issuer issuer,
                                             uint64_t& serial, std::string& error);
  // A CRL of the trusted CA listing the serials (an empty list is a valid, empty CRL).
  std::optional<std::string> RevocationList(std::span<const uint64_t> revoked_serials,
                                            std::string& error) const;

 private:
  struct Authority {
    std::string certificate_pem;
    UniqueKey key;
    UniqueX509 certificate;
  };

  TestPki() = default;
  Authority& AuthorityOf(Issuer issuer) { return issuer == Issuer::kTrusted ? trusted_ : unrelated_; }

  Authority trusted_;
  Authority unrelated_;
  std::string server_certificate_pem_;
  SecretText server_key_pem_;
  uint64_t next_serial_ = 1;
};

}  // namespace kivovpn::ovpn::testing
