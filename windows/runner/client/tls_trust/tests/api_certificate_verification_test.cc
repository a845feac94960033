#include "windows/runner/client/tls_trust/api_certificate_verification.h"

#include <gtest/gtest.h>

#include <openssl/x509.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tools/test_pki/test_chain_pki.h"
#include "windows/runner/client/tls_trust/certificate_envelope.h"
#include "windows/runner/platform/core/testing/temp_root.h"
#include "windows/runner/platform/core/win32_error.h"

namespace kivovpn::client {
namespace {

using test_pki::AuthorityTemplate;
using test_pki::BasicConstraints;
using test_pki::CertificateTemplate;
using test_pki::IssueCertificate;
using test_pki::ServerTemplate;
using test_pki::TestCertificate;

constexpr char kApiHost[] = "api.kivovpn.test";

// A chain of `length` certificates for the API host: root, length - 2 intermediates, the leaf.
std::vector<TestCertificate> Chain(size_t length,
                                   CertificateTemplate root_template = AuthorityTemplate("Root")) {
  std::vector<TestCertificate> chain;
  chain.push_back(IssueCertificate(root_template, nullptr));
  for (size_t i = 1; i + 1 < length; ++i) {
    chain.push_back(
        IssueCertificate(AuthorityTemplate("Intermediate " + std::to_string(i)), &chain.back()));
  }
  chain.push_back(IssueCertificate(ServerTemplate(kApiHost), &chain.back()));
  return chain;
}

// A trust store holding what the test puts in its bundle, judged at the real time unless the
// test moves it.
class ApiCertificateVerificationTest : public ::testing::Test {
 protected:
  void Trust(const std::vector<const TestCertificate*>& certificates) {
    test_pki::WriteBundle(settings_.store.bundle, certificates);
  }
  void TrustChainAbove(const std::vector<TestCertificate>& chain) {
    std::vector<const TestCertificate*> issuers;
    for (size_t i = 0; i + 1 < chain.size(); ++i) issuers.push_back(&chain[i]);
    Trust(issuers);
  }
  ApiCertificateVerdict Verify(const std::vector<uint8_t>& der, std::string_view host = kApiHost) {
    const auto verdict = VerifyApiCertificate(der, host, settings_);
    EXPECT_TRUE(verdict.has_value());
    return verdict.value_or(ApiCertificateVerdict{});
  }
  static void ExpectRefused(const ApiCertificateVerdict& verdict, uint32_t status, uint32_t error) {
    EXPECT_FALSE(verdict.trusted);
    EXPECT_EQ(verdict.trust_status, status);
    EXPECT_EQ(verdict.windows_error, error);
    EXPECT_TRUE(verdict.anchor_der.empty());
  }

  platform::TempRoot root_;
  TlsTrustSettings settings_{.api_host_name = kApiHost,
                             .store = {.bundle = root_.path() / "trusted.pem", .hashed_folder = {}},
                             .now = {}};
};

TEST_F(ApiCertificateVerificationTest, TrustedChainsHandOutTheirRoot) {
  for (const size_t length : {size_t{2}, size_t{3}, kMaxAnchoredChainLength}) {
    const std::vector<TestCertificate> chain = Chain(length);
    TrustChainAbove(chain);
    const ApiCertificateVerdict verdict = Verify(chain.back().der);
    EXPECT_TRUE(verdict.trusted) << length;
    EXPECT_FALSE(verdict.presented_ca);
    EXPECT_EQ(verdict.trust_status, 0u);
    EXPECT_EQ(verdict.windows_error, 0u);
    EXPECT_EQ(verdict.anchor_der, chain.front().der);

    // An intermediate presented by itself is checked as an authority, without a host name.
    const ApiCertificateVerdict authority = Verify(chain[chain.size() - 2].der);
    EXPECT_TRUE(authority.presented_ca);
    if (length > 2) {
      EXPECT_TRUE(authority.trusted);
      EXPECT_EQ(authority.anchor_der, chain.front().der);
    } else {
      ExpectRefused(authority, 0, platform::kErrorInvalidData);  // the root alone
    }
  }
}

TEST_F(ApiCertificateVerificationTest, RootsThatMayNotBeHandedOut) {
  // Seventeen certificates: a clean chain, but too long to hand out its root.
  const std::vector<TestCertificate> long_chain = Chain(kMaxAnchoredChainLength + 1);
  TrustChainAbove(long_chain);
  ExpectRefused(Verify(long_chain.back().der), 0, platform::kErrorInvalidData);

  // A self-signed server certificate the store trusts: its chain is itself alone.
  const TestCertificate self_signed = IssueCertificate(ServerTemplate(kApiHost), nullptr);
  Trust({&self_signed});
  ExpectRefused(Verify(self_signed.der), 0, platform::kErrorInvalidData);

  // A trusted root whose basic constraints deny it is an authority.
  CertificateTemplate not_ca = AuthorityTemplate("Root");
  not_ca.constraints = BasicConstraints::kNotCa;
  const std::vector<TestCertificate> chain = Chain(2, not_ca);
  TrustChainAbove(chain);
  ExpectRefused(Verify(chain.back().der), 0, platform::kErrorInvalidData);

  // Without basic constraints at all, a root may still be handed out.
  CertificateTemplate plain = AuthorityTemplate("Root");
  plain.constraints = BasicConstraints::kAbsent;
  const std::vector<TestCertificate> plain_chain = Chain(2, plain);
  TrustChainAbove(plain_chain);
  EXPECT_TRUE(Verify(plain_chain.back().der).trusted);
}

TEST_F(ApiCertificateVerificationTest, ChainAndPolicyErrors) {
  const std::vector<TestCertificate> chain = Chain(3);
  const TestCertificate stranger = IssueCertificate(AuthorityTemplate("Stranger"), nullptr);

  // The issuers are nowhere to be had: nothing is fetched.
  Trust({&stranger});
  ExpectRefused(Verify(chain.back().der), kTrustIsPartialChain, platform::kCertEChaining);
  // A self-signed certificate the store does not hold.
  const TestCertificate self_signed = IssueCertificate(ServerTemplate(kApiHost), nullptr);
  ExpectRefused(Verify(self_signed.der), kTrustIsUntrustedRoot, platform::kCertEUntrustedRoot);

  TrustChainAbove(chain);
  // Leaves of a trusted issuer that are not server certificates for the API host.
  struct LeafCase {
    const char* what;
    CertificateTemplate form;
    uint32_t status;
    uint32_t error;
  };
  const auto leaf = [](auto change) {
    CertificateTemplate form = ServerTemplate(kApiHost);
    change(form);
    return form;
  };
  const LeafCase kLeaves[] = {
      {"another host", ServerTemplate("www.kivovpn.test"), 0, platform::kCertECnNoMatch},
      {"the host in the common name only",
       leaf([](CertificateTemplate& form) { form.dns_names.clear(); }), 0,
       platform::kCertECnNoMatch},
      {"the host in the common name, another in the alternative names",
       leaf([](CertificateTemplate& form) { form.dns_names = {"www.kivovpn.test"}; }), 0,
       platform::kCertECnNoMatch},
      {"client authentication only",
       leaf([](CertificateTemplate& form) { form.extended_usage = "clientAuth"; }),
       kTrustIsNotValidForUsage, platform::kCertEWrongUsage},
      {"a key that may only sign certificates",
       leaf([](CertificateTemplate& form) { form.key_usage = "keyCertSign"; }),
       kTrustIsNotValidForUsage, platform::kCertEWrongUsage},
  };
  for (const LeafCase& c : kLeaves) {
    SCOPED_TRACE(c.what);
    ExpectRefused(Verify(IssueCertificate(c.form, &chain[1]).der), c.status, c.error);
  }
  // The same host with the key usages a TLS server's key has is trusted.
  const TestCertificate tls_key = IssueCertificate(
      leaf([](CertificateTemplate& form) { form.key_usage = "digitalSignature,keyEncipherment"; }),
      &chain[1]);
  EXPECT_TRUE(Verify(tls_key.der).trusted);

  settings_.now = [] { return std::chrono::system_clock::now() + std::chrono::hours(48); };
  ExpectRefused(Verify(chain.back().der), kTrustIsNotTimeValid, platform::kCertEExpired);
}

TEST_F(ApiCertificateVerificationTest, RequestsThatAreNotCertificatesForTheHost) {
  const std::vector<TestCertificate> chain = Chain(2);
  TrustChainAbove(chain);
  const std::vector<uint8_t>& der = chain.back().der;
  for (const char* host : {"API.KIVOVPN.TEST", "api.kivovpn.test.", "", "api.kivovpn.tes"}) {
    ExpectRefused(Verify(der, host), 0, platform::kErrorInvalidParameter);
  }

  std::vector<uint8_t> largest(kMaxCertificateBytes, 0);
  largest[0] = 0x30;
  largest[1] = 0x83;
  largest[2] = 0x00;  // a leading zero length byte
  ExpectRefused(Verify(largest), 0, platform::kErrorInvalidParameter);
  largest[1] = 0x82;
  largest[2] = 0xff;
  largest[3] = 0xfc;  // 65532 bytes of content: the envelope holds, the certificate does not
  ExpectRefused(Verify(largest), 0, platform::kCryptEAsn1BadTag);

  std::vector<uint8_t> trailing = der;
  trailing.push_back(0);
  ExpectRefused(Verify(trailing), 0, platform::kErrorInvalidParameter);
  ExpectRefused(Verify({der.begin(), der.end() - 1}), 0, platform::kErrorInvalidParameter);
  std::vector<uint8_t> damaged = der;
  damaged[damaged.size() - 3] ^= 0x01;  // inside the signature
  EXPECT_FALSE(Verify(damaged).trusted);
}

TEST_F(ApiCertificateVerificationTest, TheSystemStoreIsAFolderOfHashedNames) {
  const std::vector<TestCertificate> chain = Chain(2);
  settings_.store = SystemTrustStore(root_.paths());
  EXPECT_EQ(settings_.store.hashed_folder, root_.path() / "etc/ssl/certs");
  ExpectRefused(Verify(chain.back().der), kTrustIsPartialChain, platform::kCertEChaining);

  std::filesystem::create_directories(settings_.store.hashed_folder);
  char name[16];
  std::snprintf(name, sizeof(name), "%08lx.0",
                X509_subject_name_hash(chain.front().certificate.get()));
  test_pki::WriteBundle(settings_.store.hashed_folder / name, {&chain.front()});
  const ApiCertificateVerdict verdict = Verify(chain.back().der);
  EXPECT_TRUE(verdict.trusted);
  EXPECT_EQ(verdict.anchor_der, chain.front().der);
}

TEST(CertificateEnvelope, OneSequenceWithAnExactMinimalLength) {
  struct Case {
    std::vector<uint8_t> bytes;
    bool accepted;
  };
  const Case cases[] = {
      {{0x30, 0x00}, true},
      {{0x30, 0x01, 0x05}, true},
      {{0x31, 0x01, 0x05}, false},                          // not a sequence
      {{0x30}, false},                                      // no length
      {{0x30, 0x02, 0x05}, false},                          // cut short
      {{0x30, 0x00, 0x00}, false},                          // trailing byte
      {{0x30, 0x81, 0x01, 0x05}, false},                    // long form for a short length
      {{0x30, 0x80}, false},                                // indefinite length
      {{0x30, 0x85, 0x01, 0x00, 0x00, 0x00, 0x00}, false},  // five length bytes
      {{0x30, 0x82, 0x00, 0x80}, false},                    // a leading zero length byte
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsCertificateEnvelope(c.bytes), c.accepted) << ::testing::PrintToString(c.bytes);
  }
  std::vector<uint8_t> longest(kMaxCertificateBytes, 0);
  longest[0] = 0x30;
  longest[1] = 0x82;
  longest[2] = 0xff;
  longest[3] = 0xfc;
  EXPECT_TRUE(IsCertificateEnvelope(longest));
  std::vector<uint8_t> medium(4 + 200, 0);
  medium[0] = 0x30;
  medium[1] = 0x81;
  medium[2] = 200;
  EXPECT_FALSE(IsCertificateEnvelope(medium));  // 0x81 with 200 needs 3 header bytes
  medium.pop_back();
  EXPECT_TRUE(IsCertificateEnvelope(medium));
}

}  // namespace
}  // namespace kivovpn::client
