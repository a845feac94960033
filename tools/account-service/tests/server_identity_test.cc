// The local account service presents the key and chain a test chooses, so a client test can meet
// a wrong name or an expired certificate over real TLS.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include "tools/account-service/account_service.h"
#include "tools/account-service/tests/https_exchange.h"

namespace kivovpn::account_service {
namespace {

// The client is given the root alone, so the first case can pass only if the service also sends
// the intermediate during the handshake.
TEST(ServerIdentityTest, TheChosenChainIsWhatTheClientVerifies) {
  const test_pki::TestCertificate root =
      test_pki::IssueCertificate(test_pki::AuthorityTemplate("Root"), nullptr);
  const test_pki::TestCertificate intermediate =
      test_pki::IssueCertificate(test_pki::AuthorityTemplate("Intermediate"), &root);
  test_pki::CertificateTemplate expired = test_pki::ServerTemplate("api.kivo.test");
  // Dating the certificate two days back makes it expired, provided its validity runs from
  // issued_at and lasts under 48 hours.
  expired.issued_at -= std::chrono::hours(48);
  struct Case {
    const char* name;
    test_pki::CertificateTemplate leaf;
    int curl_code;
  };
  const std::vector<Case> cases = {
      {"service name, through the intermediate", test_pki::ServerTemplate("api.kivo.test"), 0},
      {"another name", test_pki::ServerTemplate("other.kivo.test"), CURLE_PEER_FAILED_VERIFICATION},
      {"expired", expired, CURLE_PEER_FAILED_VERIFICATION},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh leaf because its key and certificate are moved into the service's
    // identity.
    test_pki::TestCertificate leaf = test_pki::IssueCertificate(c.leaf, &intermediate);
    ServerIdentity identity;
    identity.key = std::move(leaf.key);
    identity.chain.push_back(std::move(leaf.certificate));
    // The chain owns its certificates, and the intermediate is still needed to issue the next
    // case's leaf, so the identity gets a copy.
    identity.chain.emplace_back(X509_dup(intermediate.certificate.get()));
    AccountServiceOptions options;
    options.identity = std::move(identity);
    SyntheticProvisioner provisioner;
    AccountService service(provisioner, std::move(options));
    service.Start();
    // With a chosen identity the service has no authority of its own to hand out.
    EXPECT_EQ(service.AuthorityPem(), "") << c.name;

    const testing::HttpsReply reply =
        testing::Exchange(service.Port(), test_pki::ToPem(root.certificate.get()),
                          testing::HttpsRequest{"GET", "/v1/locations"});
    EXPECT_EQ(reply.curl_code, c.curl_code) << c.name;
    // A refused certificate ends the exchange before any HTTP reply, so the status stays 0.
    EXPECT_EQ(reply.status, c.curl_code == 0 ? 200 : 0) << c.name;
  }
}

}  // namespace
}  // namespace kivovpn::account_service
