/*
 * Checks the generated PKI by parsing its PEM output again and letting OpenSSL judge it, without
 * any server. Verify is the core: it builds a store from one CA, and a revocation list if given,
 * and returns OpenSSL's verdict on a leaf for a purpose. The tests use it to show that roles,
 * issuers and revoked serials are told apart. The last test covers the requests that must be
 * turned down.
 */
#include "windows/runner/ovpn/testing/test_pki.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <vector>

#include "windows/runner/ovpn/testing/x509_owners.h"

namespace kivovpn::ovpn::testing {
namespace {

// Read is one of OpenSSL's PEM_read_bio functions and T the owner matching its result. Text that
// does not parse gives an empty owner.
template <typename T, auto Read>
T FromPem(std::string_view pem) {
  UniqueBio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return T(Read(bio.get(), nullptr, nullptr, nullptr));
}
UniqueX509 Certificate(std::string_view pem) { return FromPem<UniqueX509, PEM_read_bio_X509>(pem); }

// The verdict OpenSSL gives a leaf against one CA (and a CRL), for a TLS purpose: what a TLS peer
// checking this chain would decide.
int Verify(std::string_view leaf_pem, std::string_view ca_pem, int purpose,
           std::string_view crl_pem = {}) {
  const UniqueX509 leaf = Certificate(leaf_pem);
  const UniqueX509 ca = Certificate(ca_pem);
  UniqueStore store(X509_STORE_new());
  X509_STORE_add_cert(store.get(), ca.get());
  if (!crl_pem.empty()) {
    const auto crl = FromPem<UniqueCrl, PEM_read_bio_X509_CRL>(crl_pem);
    // OpenSSL's verdicts are not negative, so -1 keeps an unreadable list apart from a real
    // verdict.
    if (!crl) return -1;
    X509_STORE_add_crl(store.get(), crl.get());
    // With this flag a leaf fails when no list of its issuer is found, so it is set only when a
    // list was given. It checks the leaf alone, not the CA.
    X509_STORE_set_flags(store.get(), X509_V_FLAG_CRL_CHECK);
  }
  UniqueStoreContext context(X509_STORE_CTX_new());
  X509_STORE_CTX_init(context.get(), store.get(), leaf.get(), nullptr);
  // The purpose has to be set before verifying; it is what makes the extended key usage count.
  X509_STORE_CTX_set_purpose(context.get(), purpose);
  if (X509_verify_cert(context.get()) == 1) return X509_V_OK;
  return X509_STORE_CTX_get_error(context.get());
}

std::string CommonName(std::string_view pem) {
  const UniqueX509 certificate = Certificate(pem);
  // Zeroed, so a subject without a common name gives an empty string; a name longer than 255 bytes
  // would be cut.
  char name[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(certificate.get()), NID_commonName, name,
                            sizeof name);
  return name;
}

TEST(TestPki, CertificatesVerifyForTheirRoleOnlyUnderTheirCa) {
  std::string error;
  auto pki = TestPki::Create("vpn-server.example", error);
  ASSERT_TRUE(pki) << error;
  auto client = pki->IssueClient("alice", TestPki::Issuer::kTrusted, error);
  // Same kind of certificate as alice's, so the issuer is the only thing that can make the
  // verdicts differ.
  auto stranger = pki->IssueClient("mallory", TestPki::Issuer::kUnrelated, error);
  ASSERT_TRUE(client && stranger) << error;

  EXPECT_EQ(CommonName(pki->server_certificate_pem()), "vpn-server.example");
  EXPECT_EQ(CommonName(client->certificate_pem), "alice");
  EXPECT_EQ(Verify(pki->server_certificate_pem(), pki->ca_pem(), X509_PURPOSE_SSL_SERVER),
            X509_V_OK);
  EXPECT_EQ(Verify(client->certificate_pem, pki->ca_pem(), X509_PURPOSE_SSL_CLIENT), X509_V_OK);
  // The EKUs keep the roles apart, and the unrelated CA vouches for nobody the server trusts.
  EXPECT_EQ(Verify(client->certificate_pem, pki->ca_pem(), X509_PURPOSE_SSL_SERVER),
            X509_V_ERR_INVALID_PURPOSE);
  EXPECT_EQ(Verify(pki->server_certificate_pem(), pki->ca_pem(), X509_PURPOSE_SSL_CLIENT),
            X509_V_ERR_INVALID_PURPOSE);
  EXPECT_NE(Verify(stranger->certificate_pem, pki->ca_pem(), X509_PURPOSE_SSL_CLIENT), X509_V_OK);
  // Under its own CA the certificate verifies, so the refusal above comes from the issuer and not
  // from a malformed certificate.
  EXPECT_EQ(Verify(stranger->certificate_pem, pki->unrelated_ca_pem(), X509_PURPOSE_SSL_CLIENT),
            X509_V_OK);

  // The certificate carries the key of the request, which is the identity's own key.
  const UniqueX509 certificate = Certificate(client->certificate_pem);
  const auto key = FromPem<UniqueKey, PEM_read_bio_PrivateKey>(client->key_pem);
  ASSERT_TRUE(key);
  EXPECT_EQ(X509_check_private_key(certificate.get(), key.get()), 1);
  // Both CAs draw on one counter: the CAs and the server took 1 to 3, so alice has 4 and mallory
  // 5.
  EXPECT_NE(client->serial, stranger->serial);
}

TEST(TestPki, RevocationListRevokesOnlyTheListedSerials) {
  std::string error;
  auto pki = TestPki::Create("server", error);
  ASSERT_TRUE(pki) << error;
  auto kept = pki->IssueClient("kept", TestPki::Issuer::kTrusted, error);
  auto revoked = pki->IssueClient("revoked", TestPki::Issuer::kTrusted, error);
  ASSERT_TRUE(kept && revoked) << error;
  const std::vector<uint64_t> none;
  const std::vector<uint64_t> one{revoked->serial};
  // The empty list is the control: the same certificate passes with it and fails with the other,
  // so the listed serial makes the difference, not the presence of a list.
  const auto empty_crl = pki->RevocationList(none, error);
  const auto crl = pki->RevocationList(one, error);
  ASSERT_TRUE(empty_crl && crl) << error;

  EXPECT_EQ(Verify(revoked->certificate_pem, pki->ca_pem(), X509_PURPOSE_SSL_CLIENT, *empty_crl),
            X509_V_OK);
  EXPECT_EQ(Verify(revoked->certificate_pem, pki->ca_pem(), X509_PURPOSE_SSL_CLIENT, *crl),
            X509_V_ERR_CERT_REVOKED);
  // Same list and same issuer, but a serial that is not on it.
  EXPECT_EQ(Verify(kept->certificate_pem, pki->ca_pem(), X509_PURPOSE_SSL_CLIENT, *crl),
            X509_V_OK);
}

TEST(TestPki, IssuesOnlyForAWellSignedRequest) {
  std::string error;
  auto pki = TestPki::Create("server", error);
  ASSERT_TRUE(pki) << error;
  auto identity = pki->IssueClient("bob", TestPki::Issuer::kTrusted, error);
  ASSERT_TRUE(identity) << error;

  uint64_t serial = 0;
  // A request may be used more than once. Each use takes a new serial, so bob's first certificate
  // has 4 and this one 5.
  const auto again = pki->IssueForRequest(identity->request_pem, TestPki::Issuer::kTrusted, serial,
                                          error);
  ASSERT_TRUE(again) << error;
  EXPECT_EQ(CommonName(*again), "bob");

  // One changed character of the signed body breaks the request's signature (or its encoding).
  std::string tampered = identity->request_pem;
  // The first newline ends the BEGIN line, so 40 further on is the 40th character of the first
  // base64 line, which has 64. Swapping between 'A' and 'B' always changes it and keeps it valid
  // base64.
  const size_t body = tampered.find('\n') + 40;
  tampered[body] = tampered[body] == 'A' ? 'B' : 'A';
  for (const std::string& bad : {std::string("not a request"), std::string(), tampered}) {
    // Emptied each round, so that every bad request has to give its own reason and not pass on the
    // last one's.
    error.clear();
    EXPECT_FALSE(pki->IssueForRequest(bad, TestPki::Issuer::kTrusted, serial, error));
    EXPECT_FALSE(error.empty());
  }
}

}  // namespace
}  // namespace kivovpn::ovpn::testing
