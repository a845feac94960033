// A certificate authority made in memory for tests: it issues a client certificate for the public
// key of a PEM certificate request or private key.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace kivovpn::openvpn::testing {

// A fresh P-256 private key as PKCS#8 PEM.
std::string MakePrivateKeyPem();

class TestCertificateAuthority {
 public:
  TestCertificateAuthority();
  ~TestCertificateAuthority();
  TestCertificateAuthority(const TestCertificateAuthority&) = delete;
  TestCertificateAuthority& operator=(const TestCertificateAuthority&) = delete;

  // A client certificate (PEM) for the key in `request_pem`; empty when it cannot be read.
  std::string IssueForRequest(std::string_view request_pem) const;
  // The same for the public half of a private key PEM.
  std::string IssueForKey(std::string_view private_key_pem) const;
  std::string CertificatePem() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kivovpn::openvpn::testing
